/*
 * Turns the sync settings into JSON text and back, and bytes into Base64 text and back. Members
 * that encodeConfig leaves out come back from decodeConfig as the struct's defaults, so leaving
 * them out loses nothing. Reading settings is lenient about single members, while base64Decode
 * refuses the whole text at the first fault. The functions share no state that changes.
 */
#include "sync/config.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace brovik {

std::string encodeConfig(const SyncConfig& cfg) {
  // ordered_json keeps insertion order; plain nlohmann::json would sort the names and break the
  // promised member order.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!cfg.server.empty()) j["server"] = cfg.server;
  if (!cfg.username.empty()) j["username"] = cfg.username;
  if (!cfg.token.empty()) j["token"] = cfg.token;
  j["enabled"] = cfg.enabled;
  j["rev"] = cfg.rev;
  if (cfg.lastSync != 0) j["lastSync"] = cfg.lastSync;
  if (!cfg.writeId.empty()) j["writeId"] = cfg.writeId;
  if (!cfg.docId.empty()) j["docId"] = cfg.docId;
  // With `replace`, invalid UTF-8 becomes U+FFFD; the default handler would throw here.
  return j.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<SyncConfig> decodeConfig(std::string_view text) {
  // The `false` turns exceptions off: bad text gives a discarded value, tested next.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  SyncConfig c;
  // A value of the wrong kind leaves `out` as it was, so the default or an earlier match stays.
  auto readText = [](const nlohmann::json& v, std::string& out) {
    if (v.is_string()) out = v.get<std::string>();
  };
  auto readInt = [](const nlohmann::json& v, std::int64_t& out) {
    if (v.is_number_integer()) out = v.get<std::int64_t>();
  };
  // Exact names first, so "server" wins over "Server" when both are there.
  for (int pass = 0; pass < 2; ++pass) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& k = it.key();
      auto is = [&](std::string_view name) {
        // An exact name blocks the loose match even when its value is of the wrong kind:
        // {"server":5,"Server":"x"} leaves server empty.
        return pass == 0 ? k == name : (!j.contains(name) && equalFold(k, name));
      };
      if (is("server"))
        readText(*it, c.server);
      else if (is("username"))
        readText(*it, c.username);
      else if (is("token"))
        readText(*it, c.token);
      else if (is("enabled")) {
        if (it->is_boolean()) c.enabled = it->get<bool>();
      } else if (is("rev"))
        readInt(*it, c.rev);
      else if (is("lastSync"))
        readInt(*it, c.lastSync);
      else if (is("writeId"))
        readText(*it, c.writeId);
      else if (is("docId"))
        readText(*it, c.docId);
    }
  }
  return c;
}

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts matter where char is signed: 0xff would otherwise extend into the high bits and
    // index past the alphabet.
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over. "fo" gives v = 0x666f00, hence indexes 25, 38, 60 and the text
  // "Zm8=".
  size_t rest = bytes.size() - i;
  if (rest) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  // Empty text passes and decodes to an empty string, not to nullopt.
  if (text.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // '=' counts as padding only at the end of the last group; elsewhere val() returns -1 and the
    // text is refused.
    int pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=' && text[i + 3] == '=') : 0;
    int a = val(text[i]), b = val(text[i + 1]);
    int c = pad >= 2 ? 0 : val(text[i + 2]);
    int d = pad >= 1 ? 0 : val(text[i + 3]);
    if (a < 0 || b < 0 || c < 0 || d < 0) return std::nullopt;
    unsigned v = (a << 18) | (b << 12) | (c << 6) | d;
    out += static_cast<char>(v >> 16);
    if (pad < 2) out += static_cast<char>((v >> 8) & 255);
    if (pad < 1) out += static_cast<char>(v & 255);
    // Canonical form only: the bits that padding hides must be zero.
    if ((pad == 1 && (v & 255)) || (pad == 2 && (v & 0xffff))) return std::nullopt;
  }
  return out;
}

}  // namespace brovik
