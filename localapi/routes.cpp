#include "localapi/routes.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "localapi/desktop_api.h"
#include "localapi/json_io.h"
#include "localapi/page_bytes.h"
#include "localapi/sync_routes.h"
#include "platform/paths.h"
#include "platform/tray.h"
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

Handler guard(std::string host, Handler next) {
  return [host = std::move(host), next = std::move(next)](Request& req, Response& res) {
    if (req.header("Host") != host) return refuse(res);
    if (req.header("X-Brovik") != kMarker) return refuse(res);
    std::string origin = req.header("Origin");
    if (!origin.empty() && !originMatches(origin, host)) return refuse(res);
    next(req, res);
  };
}

namespace {

// The page's response headers.
void handleIndex(const Services& sv, const Request& req, Response& res) {
  if (req.header("Host") != sv.host) return refuse(res);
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

void handleInfo(const Services& sv, Response& res) {
  nlohmann::ordered_json info;
  info["path"] = pathToUtf8(sv.store ? sv.store->path() : sv.dataDir / "data.json");
  info["version"] = kVersion;
  info["tray"] = trayAvailable();  // without a tray, closing the window ends the program
  writeJSON(res, 200, info);
}

// The program's stop signal, or one never raised where there is none (tests).
const StopSignal& lifetime(const Services& sv) {
  static const StopSignal never;
  return sv.stop ? *sv.stop : never;
}

struct Route {
  std::string method;  // empty: every method
  std::string path;
  Handler handler;
};

}  // namespace

Handler routes(Services services) {
  // Every handler shares the one copy; the table lives as long as the handler.
  auto sv = std::make_shared<const Services>(std::move(services));
  const std::string& host = sv->host;
  std::vector<Route> table = {
      {"GET", "/", [sv](const Request& q, Response& r) { handleIndex(*sv, q, r); }},
      {"", "/api/data",
       guard(host,
             [sv](Request& q, Response& r) {
               if (sv->store)
                 handleData(*sv->store, q, r);
               else
                 r.status = 503;
             })},
      {"GET", "/api/info", guard(host, [sv](const Request&, Response& r) { handleInfo(*sv, r); })},
      {"GET", "/api/ping",
       guard(host,
             [sv](const Request&, Response& r) {
               if (sv->pinged) sv->pinged();
               r.status = 204;
             })},
      {"POST", "/api/pin", guard(host, [sv](const Request& q, Response& r) { handlePin(sv->desktop, q, r); })},
      {"POST", "/api/alarm",
       guard(host,
             [sv](const Request& q, Response& r) {
               if (sv->alarms)
                 handleAlarm(*sv->alarms, sv->desktop, q, r);
               else
                 r.status = 503;
             })},
      {"POST", "/api/focus", guard(host, [sv](const Request&, Response& r) { handleFocus(sv->desktop, r); })},
      {"GET", "/api/sync", guard(host, [sv](const Request&, Response& r) { handleSyncStatus(sv->syncer.get(), r); })},
      {"POST", "/api/sync/login",
       guard(host,
             [sv](const Request& q, Response& r) {
               if (sv->syncer)
                 handleSyncLogin(*sv->syncer, lifetime(*sv), q, r);
               else
                 r.status = 503;
             })},
      {"POST", "/api/sync/now",
       guard(host,
             [sv](const Request&, Response& r) {
               if (sv->syncer)
                 handleSyncNow(*sv->syncer, lifetime(*sv), r);
               else
                 r.status = 503;
             })},
      {"POST", "/api/sync/enable",
       guard(host,
             [sv](const Request& q, Response& r) {
               if (sv->syncer)
                 handleSyncEnable(*sv->syncer, q, r);
               else
                 r.status = 503;
             })},
      {"POST", "/api/sync/unlink",
       guard(host,
             [sv](const Request&, Response& r) {
               if (sv->syncer)
                 handleSyncUnlink(*sv->syncer, lifetime(*sv), r);
               else
                 r.status = 503;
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
