// The one application record shared by the shell and the local service.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/http.h"
#include "base/stop.h"
#include "localapi/desktop_api.h"

namespace brovik {

class Store;
class Syncer;

// Milliseconds since the Unix epoch.
std::int64_t nowMillis();

struct App {
  std::filesystem::path dir;       // the data folder
  std::shared_ptr<Store> st;       // the record store
  std::shared_ptr<Syncer> sy;      // the sync engine
  std::string host;                // "127.0.0.1:<port>", the only Host the service accepts
  std::atomic<std::int64_t> lastPing{0};  // the page's last sign of life (ms since epoch)
  StopSignal ctx;                  // the program's stop signal
  StopSignal stopped;              // raised once shutdown has finished its work
  Alarms alarms;                   // the page's alarms, by id (guarded inside by alarmMu)

  // Raises the stop signal; any number of calls from any thread, one effect.
  void quit() { ctx.raise(); }

  // "http://" + host + "/".
  std::string url() const { return "http://" + host + "/"; }

  // The window watch: every 5 s, ends the program once the page has not
  // pinged for more than 45 s and the tray setting is off. Returns when the
  // program is ending.
  void watchWindow();
  // True when the record document says closing the window keeps the program
  // in the tray (settings.trayOnClose); false for anything unreadable.
  bool trayEnabled() const;
  // GET /api/ping: stores the time; 204.
  void handlePing(const Request& req, Response& res);
  std::chrono::milliseconds sinceLastPing() const;

  // The window watch's tick and limit; tests shorten them.
  std::chrono::milliseconds watchTick{5000};
  std::chrono::milliseconds pingLimit{45000};
};

// settings.trayOnClose of a record document text; false when the text is not
// JSON, lacks the member, or it is not a truth value.
bool trayOnCloseIn(std::string_view documentText);

}  // namespace brovik
