// The program's stop signal: raised exactly once, waited on by long-running
// tasks. Safe to use from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace brovik {

class StopSignal {
 public:
  // Raises the signal. Only the first call has an effect; returns whether this
  // call was the one that raised it.
  bool raise() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (raised_) return false;
      raised_ = true;
    }
    cv_.notify_all();
    return true;
  }

  bool raised() const {
    std::lock_guard<std::mutex> lock(mu_);
    return raised_;
  }

  void wait() const {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return raised_; });
  }

  // Waits at most `d`; true when the signal was raised.
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, d, [this] { return raised_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace brovik
