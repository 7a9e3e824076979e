#include "localapi/routes.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "localapi/desktop_api.h"
#include "localapi/json_io.h"
#include "localapi/page_bytes.h"
#include "localapi/sync_routes.h"
#include "platform/paths.h"
#include "platform/tray.h"
#include "shell/app.h"
#include "store/data_endpoint.h"
#include "store/store.h"
#include "sync/syncer.h"

namespace brovik {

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
  if (colon == std::string_view::npos || origin.substr(colon + 1, 2) != "//") return false;
  std::string_view rest = origin.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  return !authority.empty() && authority == host;
}

Handler guard(const App& app, Handler next) {
  return [&app, next = std::move(next)](Request& req, Response& res) {
    if (req.header("Host") != app.host) return refuse(res);
    if (req.header("X-Brovik") != kMarker) return refuse(res);
    std::string origin = req.header("Origin");
    if (!origin.empty() && !originMatches(origin, app.host)) return refuse(res);
    next(req, res);
  };
}

namespace {

// The page's response headers.
void handleIndex(const App& app, const Request& req, Response& res) {
  if (req.header("Host") != app.host) return refuse(res);
  res.status = 200;
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.setHeader("Content-Security-Policy",
                "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
                "img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'");
  static const auto page = std::make_shared<const std::string>(embeddedPage());
  res.sharedBody = page;
}

void handleInfo(const App& app, const Request&, Response& res) {
  nlohmann::ordered_json info;
  info["path"] = pathToUtf8(app.st ? app.st->path() : app.dir / "data.json");
  info["version"] = kVersion;
  info["tray"] = trayAvailable();  // without a tray, closing the window ends the program
  writeJSON(res, 200, info);
}

struct Route {
  std::string method;  // empty: every method
  std::string path;
  Handler handler;
};

}  // namespace

Handler routes(App& app, DesktopActions desktop) {
  auto act = std::make_shared<const DesktopActions>(std::move(desktop));
  std::vector<Route> table = {
      {"GET", "/", [&app](const Request& q, Response& r) { handleIndex(app, q, r); }},
      {"", "/api/data", guard(app, [&app](Request& q, Response& r) {
         if (app.st) handleData(*app.st, q, r);
         else r.status = 503;
       })},
      {"GET", "/api/info", guard(app, [&app](const Request& q, Response& r) { handleInfo(app, q, r); })},
      {"GET", "/api/ping", guard(app, [&app](const Request& q, Response& r) { app.handlePing(q, r); })},
      {"POST", "/api/pin", guard(app, [act](const Request& q, Response& r) { handlePin(*act, q, r); })},
      {"POST", "/api/alarm",
       guard(app, [&app, act](const Request& q, Response& r) { handleAlarm(app.alarms, *act, q, r); })},
      {"POST", "/api/focus", guard(app, [act](const Request&, Response& r) { handleFocus(*act, r); })},
      {"GET", "/api/sync", guard(app, [&app](const Request&, Response& r) { handleSyncStatus(app.sy.get(), r); })},
      {"POST", "/api/sync/login", guard(app, [&app](const Request& q, Response& r) {
         if (app.sy) handleSyncLogin(*app.sy, app.ctx, q, r);
         else r.status = 503;
       })},
      {"POST", "/api/sync/now", guard(app, [&app](const Request&, Response& r) {
         if (app.sy) handleSyncNow(*app.sy, app.ctx, r);
         else r.status = 503;
       })},
      {"POST", "/api/sync/enable", guard(app, [&app](const Request& q, Response& r) {
         if (app.sy) handleSyncEnable(*app.sy, q, r);
         else r.status = 503;
       })},
      {"POST", "/api/sync/unlink", guard(app, [&app](const Request&, Response& r) {
         if (app.sy) handleSyncUnlink(*app.sy, app.ctx, r);
         else r.status = 503;
       })},
  };
  return [table = std::move(table)](Request& req, Response& res) {
    std::string allow;
    bool pathKnown = false;
    for (const Route& r : table) {
      if (r.path != req.path) continue;
      pathKnown = true;
      bool fits = r.method.empty() || r.method == req.method || (r.method == "GET" && req.method == "HEAD");
      if (fits) {
        try {
          r.handler(req, res);
        } catch (...) {
          res = Response();
          res.status = 500;
        }
        return;
      }
      if (!allow.empty()) allow += ", ";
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
}

}  // namespace brovik
