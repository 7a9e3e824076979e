// A point in time after which an operation is abandoned, optionally tied to a
// stop signal that ends it earlier (the program's lifetime). Cheap to copy;
// the stop signal, when given, must outlive every copy.
#pragma once

#include <algorithm>
#include <chrono>

#include "base/stop.h"

namespace brovik {

struct Deadline {
  using Clock = std::chrono::steady_clock;

  Clock::time_point at = Clock::time_point::max();  // max: no time limit
  const StopSignal* stop = nullptr;                 // may be null

  static Deadline in(Clock::duration d, const StopSignal* stop = nullptr) { return {Clock::now() + d, stop}; }

  // The same stop signal with the earlier of the two limits, as a child
  // operation's deadline taken from its caller's.
  Deadline within(Clock::duration d) const { return {std::min(at, Clock::now() + d), stop}; }

  bool cancelled() const { return stop && stop->raised(); }
  bool expired() const { return cancelled() || Clock::now() >= at; }

  // Time left, zero when expired; Clock::duration::max() without a limit.
  Clock::duration remaining() const {
    if (cancelled()) return Clock::duration::zero();
    if (at == Clock::time_point::max()) return Clock::duration::max();
    auto now = Clock::now();
    return at > now ? at - now : Clock::duration::zero();
  }
};

}  // namespace brovik
