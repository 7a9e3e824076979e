#include "shell/app.h"

#include <nlohmann/json.hpp>

#include "localapi/json_io.h"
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

bool trayOnCloseIn(std::string_view text) try {
  // Member names match as the request reader matches them: exactly, else
  // without regard to case.
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return false;
  auto member = [](const nlohmann::json& obj, std::string_view name) -> const nlohmann::json* {
    if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
    const nlohmann::json* found = nullptr;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      const std::string& k = it.key();
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        found = &it.value();
    }
    return found;
  };
  const nlohmann::json* settings = member(doc, "settings");
  if (!settings || !settings->is_object()) return false;
  const nlohmann::json* tray = member(*settings, "trayOnClose");
  return tray && tray->is_boolean() && tray->get<bool>();
} catch (...) {
  return false;
}

bool App::trayEnabled() const {
  if (!st) return false;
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
