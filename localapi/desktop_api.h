// The endpoints through which the page and a second instance act on the
// desktop: pin the windows on top, schedule alarm balloons, bring the window
// to the front, set the tray icon's tooltip.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/http.h"

namespace brovik {

// What the endpoints do on the desktop. Each function must be safe to call
// from any thread.
struct DesktopActions {
  std::function<void(bool on)> setTopmost;
  std::function<void()> openOrFocus;
  std::function<void(const std::string& title, const std::string& text)> balloon;
  std::function<void(const std::string& text)> trayTip;
};

// `raw` made safe to call at any rate, each call returning at once: setTopmost
// and trayTip each run on one worker of their own, and a call while it is
// busy replaces any waiting one (the last request wins); openOrFocus runs on a task of its own,
// at most one at a time and at most one start per `focusGap` (calls in
// between are dropped: a window is on its way). balloon is passed as it is.
DesktopActions boundedActions(DesktopActions raw, std::chrono::milliseconds focusGap = std::chrono::milliseconds(2000));

// An alarm's delay: from `nowMs` to `atMs` (ms since the Unix epoch) when that
// is more than 0 and less than 24 hours; none otherwise (the post only
// cancels).
std::optional<std::chrono::milliseconds> alarmDelay(std::int64_t atMs, std::int64_t nowMs);

// The page's pending alarms, by id, under one timer thread for all of them
// (started with the first alarm; it sleeps until the next one is due, and
// without any, until a post). At most kMaxPending are pending; an entry goes
// once it has fired. Thread-safe.
class Alarms {
 public:
  static constexpr size_t kMaxPending = 64;
  enum class Posted { scheduled, removed, full };

  Alarms() = default;
  Alarms(const Alarms&) = delete;
  Alarms& operator=(const Alarms&) = delete;
  // Nothing fires after the table is gone; waits for a call of `fire` in
  // progress.
  ~Alarms();

  // Removes the pending alarm of `id`, then, when alarmDelay gives a delay,
  // schedules `fire` (called on the timer thread, without the table's lock)
  // once that delay has passed: `scheduled`, or `full` (nothing scheduled)
  // when kMaxPending others are pending. `removed` when there is no delay.
  Posted post(const std::string& id, std::int64_t atMs, std::int64_t nowMs, std::function<void()> fire);

  // Whether an alarm for `id` is pending.
  bool has(const std::string& id) const;
  size_t pending() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point due;
    std::function<void()> fire;
  };
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Entry> alarms_;
  bool stopping_ = false;
  std::thread worker_;
};

// Limits of an alarm's text fields, in bytes.
inline constexpr size_t kMaxAlarmId = 64;
inline constexpr size_t kMaxAlarmText = 1024;
// Limit of the tray tooltip's text, in bytes (the tooltip itself shows 127
// UTF-16 units).
inline constexpr size_t kMaxTipText = 256;

// POST /api/pin {"on": bool}: 400 when the body cannot be read; else calls
// setTopmost (which must return at once: see boundedActions) and answers 204.
void handlePin(const DesktopActions& act, const Request& req, Response& res);

// POST /api/alarm {"id","at","title","text"}: 400 when the body cannot be read,
// "id" is empty or longer than kMaxAlarmId, or title or text is longer than
// kMaxAlarmText; 429 when kMaxPending other alarms are pending; else replaces
// the alarm of that id (a balloon with the title and text at "at", or
// nothing for a time that is not within the next 24 hours) and answers 204.
void handleAlarm(Alarms& alarms, const DesktopActions& act, const Request& req, Response& res);

// POST /api/tip {"text"}: 400 when the body cannot be read (which includes
// text that is not valid UTF-8), "text" is missing or longer than
// kMaxTipText, or holds a control character; else calls trayTip (which must
// return at once: see boundedActions) and answers 204. An empty text puts
// back the program's name.
void handleTip(const DesktopActions& act, const Request& req, Response& res);

// POST /api/focus: calls openOrFocus (which must return at once: see
// boundedActions) and answers 204; the body is not read.
void handleFocus(const DesktopActions& act, Response& res);

}  // namespace brovik
