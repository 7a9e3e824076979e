// The local service's route table and request guard.
#pragma once

#include <string>
#include <string_view>

#include "base/http.h"
#include "localapi/services.h"

namespace brovik {

// The program's version, from the build (project() in CMakeLists.txt).
inline constexpr std::string_view kVersion = BROVIK_VERSION;

// The request handler of the HTTP server: exact paths; GET also answers HEAD;
// 405 with Allow for a known path and another method; 404 otherwise. Every
// API route passes `guard`, except "/" (the page) and GET /api/hello (the
// challenge), which check only Host. The handler keeps its own copy of
// `services`.
Handler routes(Services services);

// The same table as two handlers: `all` answers every request, as routes()
// does; `quick` answers only the routes the table marks as never blocking
// (the ping: a guard check and a clock reading), for the HTTP server's quick
// path, and declines every other request.
struct RouteHandlers {
  Handler all;
  QuickHandler quick;
};
RouteHandlers routeHandlers(Services services);

// Whether `req` passes the guard below. The HTTP server asks it of every
// request head that a body follows, so that nobody without the key can make
// the program read a body (refused with the 403 unread).
bool passesGuard(std::string_view host, std::string_view key, const Request& req);

// Wraps `next` in the guard: exactly `host` in Host, exactly `key` in the
// X-Brovik header (compared in constant time), and a matching Origin when one
// is given; else the 403 refusal.
Handler guard(std::string host, std::string key, Handler next);

// GET /api/hello?n=<nonce>: proves to a page that this program knows `key`
// without showing it. The nonce is 16 to 128 hex digits; the answer is
// {"mac":"<hex HMAC-SHA-256 under the key's 64 characters of nonce + ":" +
// port>"}, the port being the one the program listens on (so that an impostor
// on another port cannot pass its challenge on to the program). 400 for a
// missing or malformed nonce.
void handleHello(std::string_view key, int port, const Request& req, Response& res);

// Whether `a` and `b` are equal, in a time that depends on their lengths only.
bool sameSecret(std::string_view a, std::string_view b);

// The refusal: 403 "forbidden".
void refuse(Response& res);

// Whether an Origin header value names exactly `host` (scheme not compared).
bool originMatches(std::string_view origin, std::string_view host);

}  // namespace brovik
