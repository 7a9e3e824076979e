// What the local service's handlers may reach, and nothing more. The shell
// (shell/app.h) owns the program's parts and fills this record once the
// server has its port; the route table keeps its own copy. A new endpoint
// adds the one part or action it needs here instead of seeing the whole
// application.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/stop.h"
#include "localapi/desktop_api.h"

namespace brovik {

class Store;
class Syncer;

struct Services {
  // "127.0.0.1:<port>", the only Host (and Origin authority) the service accepts.
  std::string host;
  // The port in `host`.
  int port = 0;
  // The data folder's access key (64 hex characters), required in X-Brovik on
  // every API request; empty admits no API request at all.
  std::string key;
  // The data folder, named by GET /api/info when there is no store.
  std::filesystem::path dataDir;
  // Whether the program has a tray icon to come back through (GET /api/info's
  // "tray"): without one, closing the window ends the program.
  bool tray = false;
  // The record store; null only in tests (/api/data then answers 503).
  std::shared_ptr<Store> store;
  // The sync engine; null only in tests (/api/sync then answers "off").
  std::shared_ptr<Syncer> syncer;
  // The program's stop signal, which cancels sync exchanges started by a
  // request; null only in tests (nothing then cancels them).
  const StopSignal* stop = nullptr;
  // Called for each admitted GET /api/ping, on the request's thread; may be
  // empty. Must be cheap and must not throw.
  std::function<void()> pinged;
  // What pin, alarm, focus and tip do on the desktop (empty functions: nothing).
  DesktopActions desktop;
  // The page's alarms; null only in tests (/api/alarm then answers 503).
  std::shared_ptr<Alarms> alarms;
};

}  // namespace brovik
