#include "shell/app.h"

#include <algorithm>

#include "platform/tray.h"
#include "store/json.h"
#include "store/store.h"

namespace brovik {

std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Services App::services() {
  Services sv;
  sv.host = host;
  sv.port = port;
  sv.key = key;
  sv.dataDir = dir;
  sv.tray = trayAvailable();
  sv.store = store;
  sv.syncer = syncer;
  sv.stop = &stop;
  sv.pinged = [this] { lastPing.store(nowMillis()); };
  sv.alarms = alarms;
  return sv;
}

std::chrono::milliseconds App::sinceLastPing() const {
  return std::chrono::milliseconds(nowMillis() - lastPing.load());
}

bool trayOnCloseIn(std::string_view text) {
  // Read with the store's own decoder, so any document the store accepts
  // (including one with damaged UTF-8 in some text) is read the same way.
  auto doc = decodeObj(text);
  if (!doc.isOk()) return false;
  const JsonValue* settings = doc->value().find("settings");
  if (!settings || !settings->isObject()) return false;
  const JsonValue* tray = settings->find("trayOnClose");
  return tray && tray->isBool() && tray->asBool();
}

bool App::trayEnabled() const {
  // With no tray to come back through, a closed window must end the program.
  if (!store || !trayAvailable()) return false;
  return trayOnCloseIn(*store->snapshot().text);
}

WatchStep windowWatchStep(std::chrono::milliseconds silentFor, std::chrono::milliseconds limit,
                          const std::function<bool()>& keepsInTray) {
  using std::chrono::milliseconds;
  if (silentFor > limit)
    return keepsInTray() ? WatchStep{WatchStep::Kind::untilNudged} : WatchStep{WatchStep::Kind::end};
  // One past the limit, since only a silence longer than it ends the program.
  milliseconds wait = std::min(limit - silentFor + milliseconds(1), limit);
  return {WatchStep::Kind::later, std::max(wait, milliseconds(1))};
}

void App::nudgeWatch() {
  {
    std::lock_guard<std::mutex> lock(watchMu_);
    watchNudged_ = true;
  }
  watchCv_.notify_all();
}

void App::watchWindow() {
  const auto keeps = [this] { return keepsInTray ? keepsInTray() : trayEnabled(); };
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(watchMu_);
      watchNudged_ = false;  // a nudge from here on wakes the wait below
    }
    if (stop.raised()) return;
    // Decided without watchMu_: the tray setting is read under the store's
    // lock, and the store nudges from its change callback.
    WatchStep next = windowWatchStep(sinceLastPing(), pingLimit, keeps);
    if (next.kind == WatchStep::Kind::end) {
      quit();
      return;
    }
    std::unique_lock<std::mutex> lock(watchMu_);
    auto woken = [this] { return watchNudged_ || stop.raised(); };
    if (next.kind == WatchStep::Kind::untilNudged)
      watchCv_.wait(lock, woken);
    else
      watchCv_.wait_for(lock, next.wait, woken);
  }
}

}  // namespace brovik
