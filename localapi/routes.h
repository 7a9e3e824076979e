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
// API route passes `guard`. The handler keeps its own copy of `services`.
Handler routes(Services services);

// Wraps `next` in the guard: exactly `host` in Host, the marker header, and a
// matching Origin when one is given; else the 403 refusal.
Handler guard(std::string host, Handler next);

// The refusal: 403 "forbidden".
void refuse(Response& res);

// Whether an Origin header value names exactly `host` (scheme not compared).
bool originMatches(std::string_view origin, std::string_view host);

}  // namespace brovik
