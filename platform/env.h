// Environment variables and the user's folders. All text is UTF-8; on Windows
// the values are read as UTF-16 and converted.
#pragma once

#include <filesystem>
#include <string>

#include "base/status.h"

namespace brovik {

// The variable's value, or "" when it is unset.
std::string getEnv(const std::string& name);

// The user's configuration folder as the platform reports it (Windows:
// %APPDATA%; Linux: $XDG_CONFIG_HOME or ~/.config), or empty when unknown.
std::filesystem::path userConfigDir();

// Where the browser profile for the application window lives: on Windows
// LOCALAPPDATA\Brovik\window (relative "Brovik\window" when LOCALAPPDATA is
// empty); on Linux $XDG_STATE_HOME or ~/.local/state, then "brovik/window".
std::filesystem::path browserProfileDir();

// The current process id.
long long processId();

// Creates the folder and all missing parents, the last ones with owner-only
// access where the platform has permissions. A folder that already exists is
// success; the error names the folder that could not be made.
Status createPrivateDirs(const std::filesystem::path& dir);

// Makes sure that nobody else can change the existing folder `dir` before it
// holds the records and the access key (another user could plant a key of
// their own or a link to write through): a folder of another user, or a
// shared one (sticky and writable by others, like /tmp), is refused; the
// user's own folder that others may write to loses that right. Windows:
// nothing to do (the profile's folders carry owner-only rights).
Status claimPrivateDir(const std::filesystem::path& dir);

}  // namespace brovik

namespace brovik {
// Sets (or with an empty value, removes) an environment variable of this
// process. For tests and child processes.
void setEnv(const std::string& name, const std::string& value);
}  // namespace brovik
