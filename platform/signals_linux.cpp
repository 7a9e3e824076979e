#include <pthread.h>
#include <signal.h>

#include <thread>

#include "platform/signals.h"

namespace brovik {

void onStopRequest(std::function<void()> onStop) {
  // Blocked here, the signals stay blocked in every thread started later and
  // are taken only by the waiting thread, where calling back is safe.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, onStop = std::move(onStop)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0) onStop();
    }
  }).detach();
}

}  // namespace brovik
