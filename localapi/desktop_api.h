// The endpoints through which the page and a second instance act on the
// desktop: pin the windows on top, schedule alarm balloons, bring the window
// to the front.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/http.h"
#include "base/timer.h"

namespace brovik {

// What the three endpoints do on the desktop. Each function must be safe to
// call from any thread; pin and focus call theirs on a task of their own.
struct DesktopActions {
  std::function<void(bool on)> setTopmost;
  std::function<void()> openOrFocus;
  std::function<void(const std::string& title, const std::string& text)> balloon;
};

// An alarm's delay: from `nowMs` to `atMs` (ms since the Unix epoch) when that
// is more than 0 and less than 24 hours; none otherwise (the post only
// cancels).
std::optional<std::chrono::milliseconds> alarmDelay(std::int64_t atMs, std::int64_t nowMs);

// The alarm table: one one-shot timer per alarm id. An entry stays after its
// timer has fired; only a later post for the same id removes it. Thread-safe.
class Alarms {
 public:
  Alarms() = default;
  Alarms(const Alarms&) = delete;
  Alarms& operator=(const Alarms&) = delete;
  // Pending timers are stopped: nothing fires after the table is gone.
  ~Alarms();

  // Stops and removes the timer of `id`, then, when alarmDelay gives a delay,
  // stores a new timer that calls `fire` (on the timer's own task, without
  // the table's lock) once that delay has passed. Returns whether a timer was
  // stored.
  bool post(const std::string& id, std::int64_t atMs, std::int64_t nowMs, std::function<void()> fire);

  // Whether the table holds an entry (pending or fired) for `id`.
  bool has(const std::string& id) const;

 private:
  mutable std::mutex alarmMu;
  std::map<std::string, std::unique_ptr<OneShotTimer>> alarms;
};

// POST /api/pin {"on": bool}: 400 when the body cannot be read; else starts
// setTopmost on its own task and answers 204 without waiting for it.
void handlePin(const DesktopActions& act, const Request& req, Response& res);

// POST /api/alarm {"id","at","title","text"}: 400 when the body cannot be read
// or "id" is empty; else replaces the alarm of that id (a balloon with the
// title and text at "at", or nothing for a time that is not within the next
// 24 hours) and answers 204.
void handleAlarm(Alarms& alarms, const DesktopActions& act, const Request& req, Response& res);

// POST /api/focus: starts openOrFocus on its own task and answers 204 at once;
// the body is not read.
void handleFocus(const DesktopActions& act, Response& res);

}  // namespace brovik
