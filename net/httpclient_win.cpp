/*
 * Runs one HTTP exchange through WinHTTP's blocking calls and turns the outcome into an
 * OutResponse. sendRequest merges the caller's deadline and limit, splits the URL, opens session,
 * connection and request in turn, sends, and reads status, headers and body. The first failing
 * step records its name and error code, and the error text is made from them once the exchange is
 * over. Meanwhile a Watchdog thread shares the request handle and closes it on a stop signal,
 * after which the owner has to let go of it.
 */
#include "net/httpclient.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "platform/handle_win.h"
#include "platform/utf16_win.h"

namespace brovik {
namespace {

// The failures that mean the server's certificate was refused.
bool certificateError(DWORD code) {
  switch (code) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
      return true;
    default:
      return false;
  }
}

// Makes the error text "step: reason". Certificate failures come first so that they share one
// wording; codes without a wording of their own fall through to the system's message.
std::string winErr(const char* what, DWORD code) {
  if (certificateError(code)) return std::string(what) + ": the server's certificate was refused";
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
      return std::string(what) + ": the time ran out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return std::string(what) + ": the server name could not be resolved";
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return std::string(what) + ": could not connect to the server";
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return std::string(what) + ": the connection was reset";
    case ERROR_WINHTTP_OPERATION_CANCELLED:
      return std::string(what) + ": cancelled";
    default:
      break;
  }
  // WinHTTP's own messages live in winhttp.dll, other codes in the system table, so both are
  // searched. FormatMessageW allocates the buffer, which LocalFree must release. Without a message
  // the text is the bare number, such as "error 12345".
  wchar_t* buf = nullptr;
  HMODULE mod = GetModuleHandleW(L"winhttp.dll");
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           mod, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n && buf ? fromWide(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return std::string(what) + ": " + text;
}

// A session, connection or request handle. Declared parent first, so they
// close children before their parents.
using InternetHandle = Owned<HINTERNET, &WinHttpCloseHandle>;

// Cancels the exchange when the stop signal is raised (or the deadline long
// passed): closing the request handle makes a blocked call on it return.
class Watchdog {
 public:
  // The thread starts at once and idles while there is no handle to close.
  explicit Watchdog(const Deadline& d) : d_(d), t_([this] { loop(); }) {}
  // The handle to close; set once, before any call that can block.
  void watch(HINTERNET request) {
    // No notification is needed: the loop looks again within 50 ms.
    std::lock_guard<std::mutex> lock(mu_);
    target_ = request;
  }
  ~Watchdog() {
    {
      // Set under the lock, so the loop can't miss the notification between testing done_ and
      // starting to wait.
      std::lock_guard<std::mutex> lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    t_.join();
  }
  bool fired() const { return fired_.load(); }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!done_) {
      // WinHTTP's own time-outs (set to the time left) normally end the
      // exchange at the deadline; closing the handle from here is for the
      // stop signal, and for a deadline those time-outs did not catch.
      if (target_ && (d_.cancelled() || Deadline::Clock::now() >= d_.at + std::chrono::seconds(1))) {
        // Set before the close: the close makes the blocked call return, and sendRequest then asks
        // fired() to learn why.
        fired_ = true;
        WinHttpCloseHandle(target_);  // the owner does not close it again
        return;
      }
      // The stop signal does not wake this wait, so it is polled; a cancel takes effect after
      // about 50 ms at most.
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  Deadline d_;
  HINTERNET target_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  // Declared last, so it starts after the members its loop uses have been initialised.
  std::thread t_;
};

// Splits the raw header block into name and value at each line's first colon; repeated names stay
// separate entries, in order. For "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n" pos starts at 15, the line at
// 17 to 21 gives A and 1, and the empty lines after it have no colon and add nothing.
void parseHeaders(const std::wstring& raw, OutResponse& res) {
  std::string all = fromWide(raw);
  size_t pos = all.find("\r\n");  // skip the status line
  while (pos != std::string::npos && pos < all.size()) {
    size_t start = pos + 2;
    size_t end = all.find("\r\n", start);
    std::string_view line(all.data() + start, (end == std::string::npos ? all.size() : end) - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      res.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    pos = end;
  }
}

}  // namespace

OutResponse sendRequest(const OutRequest& req) {
  OutResponse res;
  // The earlier of the two limits, with the caller's stop signal kept. A caller's deadline of
  // time_point::max() thus becomes now plus limit, which leaves the watchdog room to add its extra
  // second.
  Deadline d{std::min(req.deadline.at, Deadline::Clock::now() + req.limit), req.deadline.stop};
  auto leftMs = [&] {
    auto l = std::chrono::duration_cast<std::chrono::milliseconds>(d.remaining()).count();
    // At least 1, because WinHTTP takes a time-out of 0 as no time-out at all.
    return static_cast<int>(std::clamp<long long>(l, 1, 0x7fffffff));
  };
  if (d.expired()) {
    res.error = Status::error(d.cancelled() ? "the request was cancelled" : "the time ran out");
    return res;
  }

  std::wstring url = toWide(req.url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwHostNameLength = static_cast<DWORD>(-1);
  uc.dwUrlPathLength = static_cast<DWORD>(-1);
  uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &uc)) {
    res.error = Status::error("not a usable address");
    return res;
  }
  std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
  std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
  path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  bool https = uc.nScheme == INTERNET_SCHEME_HTTPS;

  // No cookie store and the system's proxy settings, as a browser would.
  InternetHandle session(WinHttpOpen(L"Brovik-Desktop", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  // Windows before 8.1 does not know the automatic proxy type; the older default type is tried
  // there.
  if (!session.valid())
    session.reset(WinHttpOpen(L"Brovik-Desktop", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session.valid()) {
    res.error = Status::error(winErr("WinHttpOpen", GetLastError()));
    return res;
  }
  int ms = leftMs();
  // The four time-outs (resolve, connect, send, receive) each get the whole time left, so together
  // they can run past the deadline; the watchdog bounds the sum.
  WinHttpSetTimeouts(session.get(), ms, ms, ms, ms);
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
#ifdef WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3
  protocols |= WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
#endif
  WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);

  // Declared after session and in this order, so they are destroyed as request, connection,
  // session.
  InternetHandle connect, request;
  DWORD failure = 0;
  const char* step = "";
  {
    Watchdog dog(d);
    auto fail = [&](const char* what) {
      // Read first, before another call can overwrite it. A nonzero failure is also what marks the
      // exchange as failed below.
      failure = GetLastError();
      step = what;
      return false;
    };
    auto run = [&]() -> bool {
      connect.reset(WinHttpConnect(session.get(), host.c_str(), uc.nPort, 0));
      if (!connect.valid()) return fail("connect");
      std::wstring method = toWide(req.method);
      request.reset(WinHttpOpenRequest(connect.get(), method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                       WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0));
      if (!request.valid()) return fail("request");
      // The calls up to here only set up handles; the network is first used by the send.
      dog.watch(request.get());
      // Never follow a redirect: the next address would get the password or
      // the session cookie, and one on this machine would be the program's
      // own API. The 3xx answer comes back to the caller.
      DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
      DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
      if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features) ||
          !WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never))
        return fail("options");
      std::wstring headers;
      for (const auto& [k, v] : req.headers) headers += toWide(k) + L": " + toWide(v) + L"\r\n";
      if (!headers.empty() && !WinHttpAddRequestHeaders(request.get(), headers.c_str(), static_cast<DWORD>(-1),
                                                        WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
        return fail("headers");
      DWORD len = req.hasBody ? static_cast<DWORD>(req.body.size()) : 0;
      LPVOID data = len ? const_cast<char*>(req.body.data()) : WINHTTP_NO_REQUEST_DATA;
      if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, len, len, 0)) return fail("send");
      if (!WinHttpReceiveResponse(request.get(), nullptr)) return fail("receive");
      DWORD code = 0, size = sizeof code;
      WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                          WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX);
      res.status = static_cast<int>(code);
      // Set before the body is read, so a failure there still leaves the status and headers for
      // the caller.
      res.answered = true;
      // The first query fails on purpose and only reports the size in bytes, terminator included;
      // the second sets it without the terminator. For 50 characters that is 102, then 100, and
      // the resize drops the extra one.
      DWORD rawSize = 0;
      WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr,
                          &rawSize, WINHTTP_NO_HEADER_INDEX);
      if (rawSize) {
        std::wstring raw(rawSize / sizeof(wchar_t), L'\0');
        if (WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                                &rawSize, WINHTTP_NO_HEADER_INDEX)) {
          raw.resize(rawSize / sizeof(wchar_t));
          parseHeaders(raw, res);
        }
      }
      // An error answer needs only its "error" text: the rest is not even read.
      const size_t limit = code >= 200 && code < 300 ? req.maxBody : std::min(req.maxBody, req.maxErrorBody);
      // Reads stop exactly at the limit: for 20000 bytes, one of 16384 and one of at most 3616 if
      // the first came back full. What lies beyond stays unread and is no error.
      char buf[16384];
      while (res.body.size() < limit) {
        DWORD want = static_cast<DWORD>(std::min(sizeof buf, limit - res.body.size()));
        DWORD got = 0;
        if (!WinHttpReadData(request.get(), buf, want, &got)) return fail("read");
        if (got == 0) break;
        res.body.append(buf, got);
      }
      return true;
    };
    // The result is not needed: failure and step tell how it ended.
    run();
    if (dog.fired()) {
      (void)request.release();  // closed by the watchdog
      // After the watchdog's close the error code only says that the handle is gone, so the text
      // comes from the deadline instead. If the exchange had already finished, failure is 0 and
      // the answer stands.
      if (failure) res.error = Status::error(d.cancelled() ? "the request was cancelled" : "the time ran out");
    }
  }
  // Keeps the watchdog's text when there is one.
  if (failure && res.error.isOk()) {
    res.error = Status::error(winErr(step, failure));
    res.badCertificate = certificateError(failure);
  }
  return res;
}

}  // namespace brovik
