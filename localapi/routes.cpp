/*
 * Builds the table that maps method and path to a handler, and the checks a request passes before
 * its handler runs. routeHandlers wraps the API handlers in guard, which compares Host, the
 * X-Brovik key and Origin, while the page and the hello challenge check Host alone. The finished
 * table is shared by two handlers: one answers everything, including 404 and 405, and the other
 * answers only routes marked quick and declines the rest. The handlers share one constant copy of
 * the services, so the caller's object need not outlive the call.
 */
#include "localapi/routes.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "localapi/data_endpoint.h"
#include "localapi/desktop_api.h"
#include "localapi/json_io.h"
#include "localapi/page_bytes.h"
#include "localapi/records_api.h"
#include "localapi/sync_routes.h"
#include "platform/instance.h"
#include "platform/paths.h"
#include "localapi/data_endpoint.h"
#include "store/store.h"
#include "sync/syncer.h"

namespace brovik {

// Clears the headers first so that nothing set earlier on this response goes out with the refusal.
void refuse(Response& res) {
  res.headers.clear();
  res.plainText(403, "forbidden");
}

bool originMatches(std::string_view origin, std::string_view host) {
  for (char c : origin)
    if (static_cast<unsigned char>(c) < 0x21 || c == 0x7f) return false;  // not a URL
  // scheme ":" "//" authority; an origin without an authority (such as
  // "null") has no host and cannot match.
  size_t colon = origin.find(':');
  // When the colon is the last character, substr starts exactly at the end and yields an empty
  // string, so this fails cleanly instead of throwing.
  if (colon == std::string_view::npos || origin.substr(colon + 1, 2) != "//") return false;
  std::string_view rest = origin.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return !authority.empty() && authority == host;
}

// Collects the differing bits of every byte pair in diff instead of stopping at the first
// mismatch; an early exit would let the time reveal how many leading characters were right.
bool sameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The Host check turns away pages that reach this port under another host name, and the Origin
// check turns away scripts of other sites.
bool passesGuard(std::string_view host, std::string_view key, const Request& req) {
  if (req.header("Host") != host) return false;
  // An empty key (a program that has none) admits nobody.
  if (key.empty() || !sameSecret(req.header("X-Brovik"), key)) return false;
  std::string origin = req.header("Origin");
  // Clients may leave Origin out, so its absence is accepted; by then the key has already matched.
  return origin.empty() || originMatches(origin, host);
}

// The returned handler owns its copies of host, key and next, so it can outlive the arguments.
// next does not run when the check fails.
Handler guard(std::string host, std::string key, Handler next) {
  return [host = std::move(host), key = std::move(key), next = std::move(next)](Request& req, Response& res) {
    if (!passesGuard(host, key, req)) return refuse(res);
    next(req, res);
  };
}

void handleHello(std::string_view key, int port, const Request& req, Response& res) {
  std::string_view q = req.query;
  std::string_view nonce;
  // The nonce is everything after a leading "n=", so a further parameter such as "&x=1" becomes
  // part of it and fails the hex check. Without "n=" the nonce stays empty and fails the length
  // check.
  if (q.rfind("n=", 0) == 0) nonce = q.substr(2);
  if (nonce.size() < 16 || nonce.size() > 128 ||
      nonce.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos)
    return res.plainText(400, "Bad Request");
  res.setHeader("Cache-Control", "no-store");
  writeJSON(res, 200, nlohmann::ordered_json{{"mac", helloProof(key, nonce, port)}});
}

namespace {

// The page's response headers.
void handleIndex(const Services& sv, const Request& req, Response& res) {
  if (req.header("Host") != sv.host) return refuse(res);
  res.status = 200;
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("X-Content-Type-Options", "nosniff");
  // The page carries its script and style inline, so without 'unsafe-inline' the browser would
  // refuse both. frame-ancestors 'none' keeps other pages from embedding it.
  res.setHeader("Content-Security-Policy",
                "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
                "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'");
  // Copied into a shared string on the first request only; later answers share that string, and
  // the static initialisation is thread-safe.
  static const auto page = std::make_shared<const std::string>(embeddedPage());
  res.sharedBody = page;
}

void handleInfo(const Services& sv, Response& res) {
  nlohmann::ordered_json info;
  // Without a store the path is the data directory's data.json, so the route still answers.
  info["path"] = pathToUtf8(sv.store ? sv.store->path() : sv.dataDir / "data.json");
  info["version"] = kVersion;
  info["tray"] = sv.tray;
  writeJSON(res, 200, info);
}

// GET /api/hello: the program's proof of the key, for the page's own Host only.
void handleProof(const Services& sv, const Request& req, Response& res) {
  if (req.header("Host") != sv.host) return refuse(res);
  handleHello(sv.key, sv.port, req, res);
}

void handlePing(const Services& sv, Response& res) {
  // The callback is optional, and calling an empty std::function would throw.
  if (sv.pinged) sv.pinged();
  res.status = 204;
}

// The program's stop signal, or one never raised where there is none (tests).
const StopSignal& lifetime(const Services& sv) {
  // Static because the function returns a reference, which must stay valid after the call.
  static const StopSignal never;
  return sv.stop ? *sv.stop : never;
}

struct Route {
  std::string method;  // empty: every method
  std::string path;
  Handler handler;
  // Answers at once and never blocks (no lock a slow request may hold, no
  // disk, no network, no library loaded on first use): may run on the HTTP
  // server's I/O thread.
  bool quick = false;
};

// Whether `r` is the route for `req`'s method (GET also answers HEAD).
bool fits(const Route& r, const Request& req) {
  return r.method.empty() || r.method == req.method || (r.method == "GET" && req.method == "HEAD");
}

// Runs the route's handler; an escaped exception becomes a bare 500.
void run(const Route& r, Request& req, Response& res) {
  try {
    r.handler(req, res);
  } catch (...) {
    // Throws away whatever the handler had already set, so no half-built headers or body go out
    // with the 500.
    res = Response();
    res.status = 500;
  }
}

}  // namespace

Handler routes(Services services) { return routeHandlers(std::move(services)).all; }

RouteHandlers routeHandlers(Services services) {
  // Every handler shares the one copy; the table lives as long as the handler.
  auto sv = std::make_shared<const Services>(std::move(services));
  const std::string& host = sv->host;
  // Captures by reference, which is fine because it is called only while the table is being built;
  // brovik::guard copies host and key into each handler.
  auto guard = [&](Handler next) { return brovik::guard(host, sv->key, std::move(next)); };
  // A handler that needs one of the program's parts, answered 503 where a
  // test left that part out.
  auto needs = [&](auto Services::*part, auto handler) {
    // The part is tested on each request and inside the guard, so a caller without the key gets
    // 403 and does not learn whether the part exists.
    return guard([sv, part, handler](Request& q, Response& r) {
      if (!((*sv).*part)) return void(r.status = 503);
      handler(*sv, q, r);
    });
  };
  auto api = [&](auto handler) { return guard([sv, handler](Request& q, Response& r) { handler(*sv, q, r); }); };
  using Sv = const Services&;
  using Q = Request&;
  using R = Response&;
  // Paths are compared exactly and entries are tried in order, so the first one that fits wins. An
  // entry with an empty method takes every method, so its path never leads to a 405. Set the quick
  // flag only on handlers that meet the conditions given at Route::quick.
  std::vector<Route> table = {
      {"GET", "/", [sv](Q q, R r) { handleIndex(*sv, q, r); }},
      {"GET", "/api/hello", [sv](Q q, R r) { handleProof(*sv, q, r); }},
      {"", "/api/data", needs(&Services::store, [](Sv s, Q q, R r) { handleData(*s.store, q, r); })},
      {"GET", "/api/info", api([](Sv s, Q, R r) { handleInfo(s, r); })},
      {"GET", "/api/ping", api([](Sv s, Q, R r) { handlePing(s, r); }), true},
      {"POST", "/api/pin", api([](Sv s, Q q, R r) { handlePin(s.desktop, q, r); })},
      {"POST", "/api/alarm", needs(&Services::alarms, [](Sv s, Q q, R r) { handleAlarm(*s.alarms, s.desktop, q, r); })},
      {"POST", "/api/focus", api([](Sv s, Q, R r) { handleFocus(s.desktop, r); })},
      {"POST", "/api/tip", api([](Sv s, Q q, R r) { handleTip(s.desktop, q, r); })},
      {"GET", "/api/sync", api([](Sv s, Q, R r) { handleSyncStatus(s.syncer.get(), r); })},
      {"POST", "/api/sync/login", needs(&Services::syncer, [](Sv s, Q q, R r) { handleSyncLogin(*s.syncer, lifetime(s), q, r); })},
      {"POST", "/api/sync/now", needs(&Services::syncer, [](Sv s, Q, R r) { handleSyncNow(*s.syncer, lifetime(s), r); })},
      {"POST", "/api/sync/enable", needs(&Services::syncer, [](Sv s, Q q, R r) { handleSyncEnable(*s.syncer, q, r); })},
      {"GET", "/api/export", needs(&Services::store, [](Sv s, Q q, R r) { handleExport(*s.store, q, r); })},
      {"POST", "/api/import", needs(&Services::store, [](Sv s, Q q, R r) { handleImport(*s.store, q, r); })},
      {"GET", "/api/backups", needs(&Services::store, [](Sv s, Q, R r) { handleBackups(*s.store, r); })},
      {"POST", "/api/backups/restore", needs(&Services::store, [](Sv s, Q q, R r) { handleRestore(*s.store, q, r); })},
      {"POST", "/api/sync/unlink", needs(&Services::syncer, [](Sv s, Q, R r) { handleSyncUnlink(*s.syncer, lifetime(s), r); })},
  };
  auto shared = std::make_shared<const std::vector<Route>>(std::move(table));
  RouteHandlers out;
  // Returning false leaves the response untouched, so the request can still go to the full
  // handler. True means it has been answered, which includes a 403 from the guard or a 500 from
  // run.
  out.quick = [shared](Request& req, Response& res) {
    for (const Route& r : *shared) {
      if (r.path != req.path || !fits(r, req)) continue;
      if (!r.quick) return false;
      run(r, req, res);
      return true;
    }
    return false;
  };
  out.all = [shared](Request& req, Response& res) {
    std::string allow;
    bool pathKnown = false;
    for (const Route& r : *shared) {
      if (r.path != req.path) continue;
      pathKnown = true;
      if (fits(r, req)) return run(r, req, res);
      if (!allow.empty()) allow += ", ";
      // Gathers the methods of entries that match the path but not the method: a POST to /api/ping
      // yields "GET, HEAD". The list is used only when no entry fits.
      allow += r.method == "GET" ? "GET, HEAD" : r.method;
    }
    res = Response();
    if (pathKnown) {
      res.setHeader("Allow", allow);
      res.plainText(405, "Method Not Allowed");
    } else {
      res.plainText(404, "404 page not found");
    }
  };
  return out;
}

}  // namespace brovik
