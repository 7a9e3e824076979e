#include "shell/app.h"

#include "platform/tray.h"

#include "store/json.h"
#include "store/store.h"

namespace brovik {

std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void App::handlePing(const Request&, Response& res) {
  lastPing.store(nowMillis());
  res.status = 204;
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
  if (!st || !trayAvailable()) return false;
  return trayOnCloseIn(*st->snapshot().text);
}

void App::watchWindow() {
  while (!ctx.waitFor(watchTick)) {
    if (sinceLastPing() > pingLimit && !trayEnabled()) {
      quit();
      return;
    }
  }
}

}  // namespace brovik
