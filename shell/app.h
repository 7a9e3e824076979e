// The application record: the shell's wiring of the program's parts. It is
// not what handlers see: they get the narrow Services record made from it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/stop.h"
#include "localapi/desktop_api.h"
#include "localapi/services.h"

namespace brovik {

class Store;
class Syncer;

// Milliseconds since the Unix epoch.
std::int64_t nowMillis();

struct App {
  std::filesystem::path dir;              // the data folder
  std::shared_ptr<Store> store;           // the record store
  std::shared_ptr<Syncer> syncer;         // the sync engine
  std::string host;                       // "127.0.0.1:<port>", the only Host the service accepts
  int port = 0;                           // the port in host
  std::string key;                        // the access key (shell/access.h)
  std::atomic<std::int64_t> lastPing{0};  // the page's last sign of life (ms since epoch)
  StopSignal stop;                        // the program's stop signal
  StopSignal stopped;                     // raised once shutdown has finished its work
  // The Windows session is ending (set before the stop signal), and its end
  // has been answered: the process must not end before that answer is out.
  std::atomic<bool> endingSession{false};
  StopSignal sessionAnswered;
  // The page's alarms, by id.
  std::shared_ptr<Alarms> alarms = std::make_shared<Alarms>();

  // Raises the stop signal and wakes the window watch; any number of calls
  // from any thread, one effect.
  void quit() {
    stop.raise();
    nudgeWatch();
  }

  // Wakes the window watch to decide again (the record document changed, so
  // the tray setting may have; or the stop signal was raised without quit).
  // Any thread; never waits for the watch.
  void nudgeWatch();

  // "http://" + host + "/".
  std::string url() const { return "http://" + host + "/"; }
  // The address that opens the page with access: url() + "#k=" + key. The
  // fragment never goes over the wire; the page takes the key from it.
  std::string pageUrl() const { return url() + "#k=" + key; }

  // What the local service may reach: host, folder, store, engine, and a
  // ping that records the page's sign of life. The record refers to this
  // App (for the ping), which must outlive the handler made from it.
  Services services();

  // The window watch: ends the program when the page has been silent for
  // longer than pingLimit and the tray does not keep it (windowWatchStep).
  // It sleeps until the earliest moment the page can have been silent that
  // long, or, while the tray keeps the program, until nudged: it never wakes
  // on a period of its own. Returns when the program is ending.
  void watchWindow();
  // True when closing the window keeps the program in the tray: there is a
  // tray and the record document says so (settings.trayOnClose).
  bool trayEnabled() const;
  std::chrono::milliseconds sinceLastPing() const;

  // The window watch's limit; tests shorten it. `keepsInTray`, when set,
  // replaces trayEnabled for the watch (tests; the tray exists on Windows only).
  std::chrono::milliseconds pingLimit{45000};
  std::function<bool()> keepsInTray;

 private:
  std::mutex watchMu_;
  std::condition_variable watchCv_;
  bool watchNudged_ = false;  // guarded by watchMu_
};

// What the window watch does next.
struct WatchStep {
  enum class Kind {
    end,          // end the program
    later,        // look again after `wait`
    untilNudged,  // the tray keeps the program: look again only when nudged
  };
  Kind kind = Kind::end;
  std::chrono::milliseconds wait{0};
};

// The window watch's decision: the program ends when the page has been silent
// for longer than `limit` and closing the window does not keep the program in
// the tray; a page not yet silent that long is looked at again just after it
// could first be (at most `limit` later, so a clock set back does not put the
// check off further). `keepsInTray` is asked only for a silent page (it reads
// the record document).
WatchStep windowWatchStep(std::chrono::milliseconds silentFor, std::chrono::milliseconds limit,
                          const std::function<bool()>& keepsInTray);

// settings.trayOnClose of a record document text; false when the text is not
// JSON, lacks the member, or it is not a truth value.
bool trayOnCloseIn(std::string_view documentText);

}  // namespace brovik
