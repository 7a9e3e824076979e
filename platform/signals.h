// Requests from the operating system to stop (Ctrl-C, SIGTERM on Linux).
#pragma once

#include <functional>

namespace brovik {

// Calls `onStop` (on a thread of its own) when the process is asked to stop.
// Call once, before any other thread starts. Windows GUI programs get no such
// request: nothing happens there.
void onStopRequest(std::function<void()> onStop);

}  // namespace brovik
