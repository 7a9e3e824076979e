// The tray icon with its menu and balloons. Until the tray lands the program
// has none: runTray only waits for the stop signal.
#pragma once

#include "shell/app.h"

namespace brovik {

// Runs the tray for the rest of the process (returns when the program stops).
inline void runTray(App& app) { app.ctx.wait(); }
// Removes the tray icon.
inline void trayRemove() {}

}  // namespace brovik
