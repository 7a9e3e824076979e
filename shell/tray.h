// The tray as the user meets it: what the icon, its menu and its balloons do
// with the application (the icon itself is platform/tray.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/tray.h"
#include "shell/app.h"
#include "sync/syncer.h"

namespace brovik {

// Runs the tray for the rest of the process on the calling thread (Windows);
// returns at once where there is none. `app` must outlive the process's tasks.
void runTray(App& app);

// Brings the first application window to the front, or opens a new one
// (granting the new page the whole ping limit first); a failure to open is
// told in a balloon. Blocking: call it in a task of its own.
void openOrFocus(App& app);

// The menu's sync entry for a status: none when no account is linked,
// "지금 동기화" before the first sync, else with " (마지막 HH:MM)" in local time.
std::optional<std::string> syncMenuLabel(const SyncStatus& s);

}  // namespace brovik
