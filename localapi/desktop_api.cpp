#include "localapi/desktop_api.h"

#include <thread>

#include "localapi/json_io.h"

namespace brovik {

namespace {
constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

std::int64_t wallNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

std::optional<std::chrono::milliseconds> alarmDelay(std::int64_t atMs, std::int64_t nowMs) {
  if (atMs <= 0) return std::nullopt;
  // at > 0 and now >= 0, so the difference cannot overflow.
  std::int64_t delay = atMs - nowMs;
  if (delay <= 0 || delay >= kDayMs) return std::nullopt;
  return std::chrono::milliseconds(delay);
}

Alarms::~Alarms() {
  std::lock_guard<std::mutex> lock(alarmMu);
  for (auto& [id, timer] : alarms) timer->stop();
}

bool Alarms::post(const std::string& id, std::int64_t atMs, std::int64_t nowMs, std::function<void()> fire) {
  // Held from the lookup to the store, so two posts for one id at the same
  // time leave exactly one timer.
  std::lock_guard<std::mutex> lock(alarmMu);
  if (auto it = alarms.find(id); it != alarms.end()) {
    it->second->stop();  // one that has already fired is not affected
    alarms.erase(it);
  }
  auto delay = alarmDelay(atMs, nowMs);
  if (!delay) return false;
  alarms.emplace(id, std::make_unique<OneShotTimer>(*delay, std::move(fire)));
  return true;
}

bool Alarms::has(const std::string& id) const {
  std::lock_guard<std::mutex> lock(alarmMu);
  return alarms.count(id) > 0;
}

void handlePin(const DesktopActions& act, const Request& req, Response& res) {
  bool on = false;
  if (!readBody(req, {{"on", &on}}).isOk()) {
    res.status = 400;
    return;
  }
  if (act.setTopmost) std::thread([f = act.setTopmost, on] { f(on); }).detach();
  res.status = 204;
}

void handleAlarm(Alarms& alarms, const DesktopActions& act, const Request& req, Response& res) {
  std::string id, title, text;
  std::int64_t at = 0;
  if (!readBody(req, {{"id", &id}, {"at", &at}, {"title", &title}, {"text", &text}}).isOk() || id.empty()) {
    res.status = 400;
    return;
  }
  alarms.post(id, at, wallNowMs(), [balloon = act.balloon, title = std::move(title), text = std::move(text)] {
    if (balloon) balloon(title, text);
  });
  res.status = 204;
}

void handleFocus(const DesktopActions& act, Response& res) {
  if (act.openOrFocus) std::thread(act.openOrFocus).detach();
  res.status = 204;
}

}  // namespace brovik
