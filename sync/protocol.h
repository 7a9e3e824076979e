// The client side of the sync server's exchange: the server address, the
// requests' common form and the server's error texts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/deadline.h"
#include "base/http.h"
#include "base/status.h"
#include "base/wire.h"
#include "net/httpclient.h"

namespace brovik {

// What a sync operation ended with. Callers tell the kinds apart by `kind`,
// never by the text.
struct SyncError {
  enum class Kind { none, net, login, other };
  Kind kind = Kind::none;
  std::string message;

  bool isOk() const { return kind == Kind::none; }
  static SyncError net(std::string m) { return {Kind::net, std::move(m)}; }
  static SyncError other(std::string m) { return {Kind::other, std::move(m)}; }
  // The server refused the session, or no account is usable; text "login".
  static SyncError login() { return {Kind::login, "login"}; }
};

// Whether the error means the server could not be reached (no answer, or the
// answer broke off): those become "offline" rather than "error".
inline bool isNetErr(const SyncError& e) { return e.kind == SyncError::Kind::net; }

// The parts of a server address.
struct ServerURL {
  std::string scheme;    // lower case
  std::string host;      // without brackets and port
  std::string hostPort;  // as typed but in lower case, with brackets and port
  std::string path;
};
// Parses "scheme://[user@]host[:port][/path][?query][#fragment]"; nothing
// when it is not such a URL.
std::optional<ServerURL> parseServerURL(std::string_view text);

// The example in the message for an address that is not usable.
inline constexpr std::string_view kExampleServer = "https://sync.example.com";

// The typed address in its stored form: "https://" added when no scheme was
// typed, scheme and host in lower case, user part, query, fragment and trailing
// slashes dropped. Errors carry the message for the user.
Result<std::string> normalizeServer(std::string_view typed);

// "localhost", or an IP literal that is loopback or private (127/8, ::1,
// 10/8, 172.16/12, 192.168/16, fc00::/7).
bool isLocalHost(std::string_view host);

// One request to the server at `server` + `path`, with the marker, the
// user agent, a JSON content type when there is a body, the session cookie
// when `token` is not empty, then `extra` (replacing same-named ones).
// Bounded by 20 s and `deadline`; the answer body by 8 MiB. Holds no lock.
OutResponse request(const Deadline& deadline, std::string_view method, std::string_view server, std::string_view path,
                    std::string_view token, const std::optional<std::string>& body,
                    const std::map<std::string, std::string>& extra = {});

// Messages for answers that are not the server's own errors.
namespace protocolmsg {
inline constexpr std::string_view kBadCertificate =
    "서버 인증서를 확인할 수 없어요. 주소가 맞는지, 서버의 인증서가 올바른지 확인해 주세요.";
// Followed by the status and kRedirectEnd.
inline constexpr std::string_view kRedirect = "서버가 다른 주소로 안내했어요 (";
inline constexpr std::string_view kRedirectEnd = "). 안전을 위해 따라가지 않아요. 서버 주소를 확인해 주세요.";
}  // namespace protocolmsg

// What stands between `res` and an answer to act on: no answer or a broken
// one (net, with the client's text), a refused certificate or a redirect
// (other, with the message for the user), else none. Redirects are answers
// the client never follows (the next address would get the password or the
// session); 304 is not one of them.
SyncError exchangeError(const OutResponse& res);

// The "error" text of a JSON object body, else `fallback`. Reads the body
// once without building it: any nesting costs no memory.
std::string serverError(std::string_view body, std::string fallback);

// The value of the last "brovik_session" cookie among the Set-Cookie
// headers, "" when there is none.
std::string sessionCookie(const OutResponse& res);

}  // namespace brovik
