#include "shell/app.h"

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

bool windowWatchEnds(std::chrono::milliseconds silentFor, std::chrono::milliseconds limit,
                     const std::function<bool()>& keepsInTray) {
  return silentFor > limit && !keepsInTray();
}

void App::watchWindow() {
  while (!stop.waitFor(watchTick)) {
    if (windowWatchEnds(sinceLastPing(), pingLimit, [this] { return trayEnabled(); })) {
      quit();
      return;
    }
  }
}

}  // namespace brovik
