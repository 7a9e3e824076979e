/*
 * Brings a typed server address into one stored form, sends single requests to it and sorts out
 * what comes back. normalizeServer builds on parseServerURL, whose bare, lower-case host is also
 * the form isLocalHost expects. An answer from request() belongs in exchangeError first; once that
 * reports none, the caller still has to judge the status, with serverError and sessionCookie to
 * read the body and headers. Nothing is remembered between calls.
 */
#include "sync/protocol.h"

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/env.h"

namespace brovik {

namespace {

// The result points into the caller's text and lives no longer than it. The casts are needed
// because std::isspace is undefined for negative values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool badByte(char c) {
  auto u = static_cast<unsigned char>(c);
  // The comparison is unsigned, so bytes from 0x80 up pass and UTF-8 text is not taken for control
  // characters.
  return u <= 0x20 || u == 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' ||
         c == '|' || c == '}';
}

std::optional<std::array<uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    size_t n = 0;
    unsigned v = 0;
    while (n < s.size() && n < 4 && std::isdigit(static_cast<unsigned char>(s[n]))) v = v * 10 + (s[n++] - '0');
    // The loop above reads up to four digits so that "1234" is refused here instead of being cut
    // to 123. A leading zero is refused too: "0" is fine, "010" is not.
    if (n == 0 || n > 3 || v > 255 || (n > 1 && s[0] == '0')) return std::nullopt;
    out[i] = static_cast<uint8_t>(v);
    s.remove_prefix(n);
    if (i < 3) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  if (!s.empty()) return std::nullopt;
  return out;
}

// Fills `out` from the left and notes where "::" stood; the bytes after it are moved to the end
// once their number is known. Takes the address without brackets, and a zone suffix such as
// "%eth0" is refused.
std::optional<std::array<uint8_t, 16>> parseIPv6(std::string_view s) {
  std::array<uint8_t, 16> out{};
  // `gap` is the byte index of the "::", or -1 while none has been seen.
  int gap = -1, n = 0;  // n: bytes filled
  // A leading "::" is taken here because each round of the loop must start with a digit. "::"
  // alone skips the loop and gives 16 zero bytes.
  if (s.starts_with("::")) {
    gap = 0;
    s.remove_prefix(2);
  }
  while (!s.empty() && n < 16) {
    // An IPv4 tail in the last 4 bytes.
    if (n <= 12 && s.find('.') != std::string_view::npos && s.find(':') == std::string_view::npos) {
      auto v4 = parseIPv4(s);
      if (!v4) return std::nullopt;
      for (uint8_t b : *v4) out[n++] = b;
      s = {};
      break;
    }
    size_t k = 0;
    unsigned v = 0;
    while (k < s.size() && k < 5 && std::isxdigit(static_cast<unsigned char>(s[k]))) {
      v = v * 16 + (std::isdigit(static_cast<unsigned char>(s[k])) ? s[k] - '0' : (std::tolower(s[k]) - 'a' + 10));
      ++k;
    }
    // Up to five digits are read, so an overlong group such as "12345" fails here.
    if (k == 0 || k > 4) return std::nullopt;
    out[n++] = static_cast<uint8_t>(v >> 8);
    out[n++] = static_cast<uint8_t>(v);
    s.remove_prefix(k);
    if (s.empty()) break;
    if (s[0] != ':') return std::nullopt;
    s.remove_prefix(1);
    if (!s.empty() && s[0] == ':') {
      // With a second "::" the number of zeros for each would be ambiguous.
      if (gap >= 0) return std::nullopt;
      gap = n;
      s.remove_prefix(1);
    } else if (s.empty()) {
      // A single colon at the end, as in "1:", has no group after it.
      return std::nullopt;
    }
  }
  // The loop also stops at 16 bytes; text still left means too many groups.
  if (!s.empty()) return std::nullopt;
  if (gap < 0) {
    if (n != 16) return std::nullopt;
  } else {
    // All 16 bytes are given, so "::" would stand for nothing.
    if (n == 16) return std::nullopt;
    int tail = n - gap;
    // For "fe80::1", gap is 2 and n is 4: bytes 2 and 3 move to 14 and 15, and bytes 2 to 13 are
    // then zeroed. Copying from the end keeps overlapping bytes from being overwritten before they
    // are read.
    for (int i = 0; i < tail; ++i) out[15 - i] = out[n - 1 - i];
    for (int i = gap; i < 16 - tail; ++i) out[i] = 0;
  }
  return out;
}

bool localV4(const std::array<uint8_t, 4>& a) {
  // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32.
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168);
}

// The overall limit of one request: 20 s, or BROVIK_SYNC_LIMIT_MS for tests
// that need an answer to arrive after the limit without waiting that long.
std::chrono::milliseconds requestLimit() {
  std::string v = getEnv("BROVIK_SYNC_LIMIT_MS");
  long long ms = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), ms);
  // The whole value must be a positive number; "500ms", "0" or an empty value gives the 20 s.
  if (ec == std::errc() && end == v.data() + v.size() && ms > 0) return std::chrono::milliseconds(ms);
  return std::chrono::milliseconds(20000);
}

}  // namespace

std::optional<ServerURL> parseServerURL(std::string_view text) {
  size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  std::string_view scheme = text.substr(0, sep);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view rest = text.substr(sep + 3);
  // The fragment goes first because a '?' after '#' belongs to it. When find() returns npos,
  // substr keeps everything.
  std::string_view beforeFragment = rest.substr(0, rest.find('#'));
  std::string_view beforeQuery = beforeFragment.substr(0, beforeFragment.find('?'));
  size_t slash = beforeQuery.find('/');
  std::string_view authority = beforeQuery.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : beforeQuery.substr(slash);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  for (char c : authority)
    if (badByte(c)) return std::nullopt;
  for (char c : path)
    if (badByte(c)) return std::nullopt;
  ServerURL u;
  u.scheme = lower(scheme);
  // Host names are case-blind: "Box" and "box" are one server, and must be
  // one account's address (a new one forgets the agreed base).
  const std::string lowered = lower(authority);
  // From here `authority` and `port` are views into `lowered`, which must stay alive until the
  // last check.
  authority = lowered;
  u.hostPort = lowered;
  u.path = std::string(path);
  std::string_view port;
  // "[::1]:9" gives host "::1" and port "9"; after the bracket only ":port" or nothing may follow.
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
    if (!parseIPv6(u.host)) return std::nullopt;
  } else {
    size_t colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
    }
    // The last colon is already cut off, so another one means an IPv6 address without brackets:
    // "::1" leaves ":" and is refused.
    if (authority.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
    u.host = std::string(authority);
  }
  for (char c : port)
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  // The length is tested first so that std::stoi sees at most 99999 and cannot throw for range. An
  // empty port, as in "box:", is accepted.
  if (port.size() > 5 || (!port.empty() && std::stoi(std::string(port)) > 65535)) return std::nullopt;
  return u;
}

Result<std::string> normalizeServer(std::string_view typed) {
  std::string_view t = trim(typed);
  if (t.empty()) return Status::error("서버 주소를 입력해 주세요.");
  std::string text(t);
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = parseServerURL(text);
  // Other schemes, such as "ftp", parse well and are turned away only here.
  if (!u || (u->scheme != "https" && u->scheme != "http") || u->host.empty())
    return Status::error("서버 주소를 " + std::string(kExampleServer) + " 처럼 입력해 주세요.");
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return u->scheme + "://" + u->hostPort + path;
}

// "localhost" is compared exactly, so the host must already be in lower case.
bool isLocalHost(std::string_view host) {
  if (host == "localhost") return true;
  if (auto v4 = parseIPv4(host)) return localV4(*v4);
  auto v6 = parseIPv6(host);
  if (!v6) return false;
  const auto& a = *v6;
  bool mapped = true;
  for (int i = 0; i < 10; ++i) mapped = mapped && a[i] == 0;
  if (mapped && a[10] == 0xff && a[11] == 0xff) return localV4({a[12], a[13], a[14], a[15]});
  bool loopback = a[15] == 1;
  for (int i = 0; i < 15; ++i) loopback = loopback && a[i] == 0;
  // The mask ignores the lowest bit, so both 0xfc and 0xfd match.
  return loopback || (a[0] & 0xfe) == 0xfc;
}

OutResponse request(const Deadline& deadline, std::string_view method, std::string_view server, std::string_view path,
                    std::string_view token, const std::optional<std::string>& body,
                    const std::map<std::string, std::string>& extra) {
  OutRequest r;
  r.method = std::string(method);
  r.url = std::string(server) + std::string(path);
  r.deadline = deadline;
  r.limit = requestLimit();
  // An empty body is treated as none, so no Content-Type goes out with it.
  r.hasBody = body && !body->empty();
  if (r.hasBody) r.body = *body;
  std::vector<std::pair<std::string, std::string>> h = {{std::string(wire::kMarkerHeader), std::string(wire::kMarker)},
                                                        {"User-Agent", "Brovik-Desktop"}};
  if (r.hasBody) h.emplace_back("Content-Type", "application/json");
  if (!token.empty()) h.emplace_back("Cookie", std::string(wire::kSessionCookie) + "=" + std::string(token));
  for (const auto& [k, v] : extra) {
    // Removing before adding leaves one header per name, whatever its letter case.
    std::erase_if(h, [&](const auto& kv) { return equalFold(kv.first, k); });
    h.emplace_back(k, v);
  }
  r.headers = std::move(h);
  return sendRequest(r);
}

// None does not mean success: 4xx and 5xx answers pass through as none.
SyncError exchangeError(const OutResponse& res) {
  if (res.badCertificate) return SyncError::other(std::string(protocolmsg::kBadCertificate));
  // An answer that began and then broke off counts as a network error, even if a status had
  // arrived.
  if (!res.answered || !res.error.isOk()) return SyncError::net(res.error.message());
  if (res.status >= 300 && res.status < 400 && res.status != 304)
    return SyncError::other(std::string(protocolmsg::kRedirect) + std::to_string(res.status) +
                            std::string(protocolmsg::kRedirectEnd));
  return {};
}

namespace {

// Keeps the top-level "error" member's text and nothing else: only a depth
// counter grows with the nesting of the rest.
struct ErrorText : nlohmann::json_sax<nlohmann::json> {
  int depth = 0;
  bool objectTop = false;  // the outermost value is an object
  bool errorNext = false;  // the next value is the top level's "error"
  std::optional<std::string> text;

  bool value() {
    // Any value uses up the flag, so in {"error":{"error":"x"}} the inner text is not taken: the
    // object clears it, and the inner key is at depth 2.
    errorNext = false;
    return true;
  }
  bool open(bool object) {
    if (depth == 0) objectTop = object;
    ++depth;
    return value();
  }
  bool close() {
    --depth;
    return true;
  }
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& s) override {
    // With a repeated "error" member the last text wins.
    if (errorNext) text = s;
    return value();
  }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Depth 1 is inside the outermost value, and only objects have keys, so this matches top-level
    // members alone.
    errorNext = depth == 1 && k == "error";
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override { return false; }
};

}  // namespace

std::string serverError(std::string_view body, std::string fallback) {
  ErrorText sax;
  // sax_parse must accept the whole body: a text found before a syntax error is dropped in favour
  // of the fallback, as is an empty one.
  if (nlohmann::json::sax_parse(body, &sax) && sax.objectTop && sax.text && !sax.text->empty()) return *sax.text;
  return fallback;
}

std::string sessionCookie(const OutResponse& res) {
  std::string value;
  for (const auto& [k, v] : res.headers) {
    if (!equalFold(k, "Set-Cookie")) continue;
    std::string_view c = v;
    // Cuts off attributes such as Path or HttpOnly; only name=value stays.
    c = c.substr(0, c.find(';'));
    size_t eq = c.find('=');
    if (eq == std::string_view::npos) continue;
    if (trim(c.substr(0, eq)) != wire::kSessionCookie) continue;
    std::string_view val = trim(c.substr(eq + 1));
    // The size test keeps a lone quote from counting as both ends.
    if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
    // Overwrites an earlier match, so a later cookie with an empty value gives "".
    value = std::string(val);
  }
  return value;
}

}  // namespace brovik
