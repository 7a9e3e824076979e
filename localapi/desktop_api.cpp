#include "localapi/desktop_api.h"

#include <algorithm>

#include "localapi/json_io.h"

namespace brovik {

namespace {
constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;

std::int64_t wallNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Runs the latest of the values given to it on one worker at a time: a value
// given while the worker is busy replaces any waiting one. The worker thread
// ends when nothing waits, so an idle program has none.
template <class T>
class LatestWorker : public std::enable_shared_from_this<LatestWorker<T>> {
 public:
  explicit LatestWorker(std::function<void(T)> run) : run_(std::move(run)) {}

  void give(T value) {
    std::lock_guard<std::mutex> lock(mu_);
    next_ = std::move(value);
    if (busy_) return;
    busy_ = true;
    try {
      std::thread([self = this->shared_from_this()] { self->loop(); }).detach();
    } catch (const std::system_error&) {
      busy_ = false;  // no thread to be had: the value waits for the next call
    }
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (next_) {
      T value = std::move(*next_);
      next_.reset();
      lock.unlock();
      run_(std::move(value));
      lock.lock();
    }
    busy_ = false;
  }

  std::function<void(T)> run_;
  std::mutex mu_;
  std::optional<T> next_;
  bool busy_ = false;
};

// Lets one call of `run` at a time start, at most one per `gap`; the others
// are dropped.
class OneAtATime : public std::enable_shared_from_this<OneAtATime> {
 public:
  OneAtATime(std::function<void()> run, std::chrono::milliseconds gap) : run_(std::move(run)), gap_(gap) {}

  void call() {
    const auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (busy_ || (started_ && now - *started_ < gap_)) return;
      busy_ = true;
      started_ = now;
    }
    try {
      std::thread([self = shared_from_this()] {
        self->run_();
        std::lock_guard<std::mutex> lock(self->mu_);
        self->busy_ = false;
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> lock(mu_);
      busy_ = false;
    }
  }

 private:
  std::function<void()> run_;
  std::chrono::milliseconds gap_;
  std::mutex mu_;
  bool busy_ = false;
  std::optional<std::chrono::steady_clock::time_point> started_;
};

}  // namespace

DesktopActions boundedActions(DesktopActions raw, std::chrono::milliseconds focusGap) {
  DesktopActions out;
  out.balloon = std::move(raw.balloon);
  if (raw.setTopmost) {
    auto w = std::make_shared<LatestWorker<bool>>(std::move(raw.setTopmost));
    out.setTopmost = [w](bool on) { w->give(on); };
  }
  if (raw.trayTip) {
    auto w = std::make_shared<LatestWorker<std::string>>(std::move(raw.trayTip));
    out.trayTip = [w](const std::string& text) { w->give(text); };
  }
  if (raw.openOrFocus) {
    auto g = std::make_shared<OneAtATime>(std::move(raw.openOrFocus), focusGap);
    out.openOrFocus = [g] { g->call(); };
  }
  return out;
}

std::optional<std::chrono::milliseconds> alarmDelay(std::int64_t atMs, std::int64_t nowMs) {
  if (atMs <= 0) return std::nullopt;
  // at > 0 and now >= 0, so the difference cannot overflow.
  std::int64_t delay = atMs - nowMs;
  if (delay <= 0 || delay >= kDayMs) return std::nullopt;
  return std::chrono::milliseconds(delay);
}

Alarms::~Alarms() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    alarms_.clear();
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

Alarms::Posted Alarms::post(const std::string& id, std::int64_t atMs, std::int64_t nowMs, std::function<void()> fire) {
  {
    // Held from the removal to the store, so two posts for one id at the
    // same time leave exactly one alarm.
    std::lock_guard<std::mutex> lock(mu_);
    alarms_.erase(id);
    auto delay = alarmDelay(atMs, nowMs);
    if (!delay) return Posted::removed;
    if (alarms_.size() >= kMaxPending) return Posted::full;
    alarms_[id] = Entry{std::chrono::steady_clock::now() + *delay, std::move(fire)};
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
  }
  cv_.notify_all();  // the new alarm may be the next one due
  return Posted::scheduled;
}

bool Alarms::has(const std::string& id) const {
  std::lock_guard<std::mutex> lock(mu_);
  return alarms_.count(id) > 0;
}

size_t Alarms::pending() const {
  std::lock_guard<std::mutex> lock(mu_);
  return alarms_.size();
}

void Alarms::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (alarms_.empty()) {
      cv_.wait(lock);  // nothing due: sleep until a post or the end
      continue;
    }
    auto next = alarms_.begin();
    for (auto it = alarms_.begin(); it != alarms_.end(); ++it)
      if (it->second.due < next->second.due) next = it;
    if (std::chrono::steady_clock::now() < next->second.due) {
      cv_.wait_until(lock, next->second.due);
      continue;  // woken early or on time: look again
    }
    auto fire = std::move(next->second.fire);
    alarms_.erase(next);
    lock.unlock();
    if (fire) fire();
    fire = nullptr;
    lock.lock();
  }
}

void handlePin(const DesktopActions& act, const Request& req, Response& res) {
  bool on = false;
  if (!readBody(req, {{"on", &on}}).isOk()) {
    res.status = 400;
    return;
  }
  if (act.setTopmost) act.setTopmost(on);
  res.status = 204;
}

void handleAlarm(Alarms& alarms, const DesktopActions& act, const Request& req, Response& res) {
  std::string id, title, text;
  std::int64_t at = 0;
  if (!readBody(req, {{"id", &id}, {"at", &at}, {"title", &title}, {"text", &text}}).isOk() || id.empty() ||
      id.size() > kMaxAlarmId || title.size() > kMaxAlarmText || text.size() > kMaxAlarmText) {
    res.status = 400;
    return;
  }
  auto posted =
      alarms.post(id, at, wallNowMs(), [balloon = act.balloon, title = std::move(title), text = std::move(text)] {
        if (balloon) balloon(title, text);
      });
  res.status = posted == Alarms::Posted::full ? 429 : 204;
}

void handleTip(const DesktopActions& act, const Request& req, Response& res) {
  // A missing member is told from an empty text by a value no body can give.
  std::string text(1, '\0');
  const bool bad = !readBody(req, {{"text", &text}}).isOk() || text.size() > kMaxTipText ||
                   std::any_of(text.begin(), text.end(), [](char c) {
                     return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                   });
  if (bad) {
    res.status = 400;
    return;
  }
  if (act.trayTip) act.trayTip(text);
  res.status = 204;
}

void handleFocus(const DesktopActions& act, Response& res) {
  if (act.openOrFocus) act.openOrFocus();
  res.status = 204;
}

}  // namespace brovik
