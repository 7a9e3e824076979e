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
#include "platform/httpclient.h"

namespace brovik {

// What a sync operation ended with. Callers tell the kinds apart by `kind`,
// never by the text.
struct SyncError {
  enum Kind { None, Net, Login, Other };
  Kind kind = None;
  std::string message;

  bool isOk() const { return kind == None; }
  static SyncError net(std::string m) { return {Net, std::move(m)}; }
  static SyncError other(std::string m) { return {Other, std::move(m)}; }
  // The server refused the session, or no account is usable; text "login".
  static SyncError login() { return {Login, "login"}; }
};

// Whether the error means the server could not be reached (no answer, or the
// answer broke off): those become "offline" rather than "error".
inline bool isNetErr(const SyncError& e) { return e.kind == SyncError::Net; }

// The parts of a server address.
struct ServerURL {
  std::string scheme;    // lower case
  std::string host;      // without brackets and port
  std::string hostPort;  // as typed, with brackets and port
  std::string path;
};
// Parses "scheme://[user@]host[:port][/path][?query][#fragment]"; nothing
// when it is not such a URL.
std::optional<ServerURL> parseServerURL(std::string_view text);

// The example in the message for an address that is not usable.
inline constexpr std::string_view kExampleServer = "https://sync.example.com";

// The typed address in its stored form: "https://" added when no scheme was
// typed, scheme in lower case, user part, query, fragment and trailing
// slashes dropped. Errors carry the message for the user.
Result<std::string> normalizeServer(std::string_view typed);

// "localhost", or an IP literal that is loopback or private (127/8, ::1,
// 10/8, 172.16/12, 192.168/16, fc00::/7).
bool isLocalHost(std::string_view host);

// The marker header every request carries (its value is kMarker).
inline constexpr std::string_view kMarkerHeader = "X-Brovik";
inline constexpr std::string_view kSessionCookie = "brovik_session";

// One request to the server at `server` + `path`, with the marker, the
// user agent, a JSON content type when there is a body, the session cookie
// when `token` is not empty, then `extra` (replacing same-named ones).
// Bounded by 20 s and `deadline`; the answer body by 8 MiB. Holds no lock.
OutResponse request(const Deadline& deadline, std::string_view method, std::string_view server, std::string_view path,
                    std::string_view token, const std::optional<std::string>& body,
                    const std::map<std::string, std::string>& extra = {});

// The "error" text of a JSON object body, else `fallback`.
std::string serverError(std::string_view body, std::string fallback);

// The value of the last "brovik_session" cookie among the Set-Cookie
// headers, "" when there is none.
std::string sessionCookie(const OutResponse& res);

}  // namespace brovik
