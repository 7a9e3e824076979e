// A one-shot timer on a task of its own, measured on the steady clock so that a
// change of the system clock does not move it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace brovik {

class OneShotTimer {
 public:
  // Runs `fire` once, on the timer's own thread, after `delay` unless stopped
  // first. The thread is detached: dropping the timer (or ending the process)
  // without stop() lets a pending call still happen, so owners that care call
  // stop().
  OneShotTimer(std::chrono::milliseconds delay, std::function<void()> fire) : state_(std::make_shared<State>()) {
    std::thread([s = state_, due = std::chrono::steady_clock::now() + delay, fire = std::move(fire)] {
      {
        std::unique_lock<std::mutex> lock(s->mu);
        if (s->cv.wait_until(lock, due, [&] { return s->stopped; })) return;
        s->fired = true;
      }
      fire();  // without the lock: stop() from inside or beside `fire` must not wait on it
    }).detach();
  }

  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  // Keeps a pending timer from firing; true when it had not fired yet. Does not
  // wait for a call of `fire` that has already begun.
  bool stop() {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      if (state_->fired || state_->stopped) return false;
      state_->stopped = true;
    }
    state_->cv.notify_all();
    return true;
  }

  bool fired() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->fired;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    bool fired = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace brovik
