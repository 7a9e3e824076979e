/*
 * Reads and sets environment variables through the wide Win32 calls, builds the user's folders
 * from them and creates folders. Each read takes two calls, one for the size and one for the
 * value.
 */
#include "platform/env.h"

#include <windows.h>

#include <system_error>

#include "platform/paths.h"
#include "platform/utf16_win.h"

namespace brovik {

std::string getEnv(const std::string& name) {
  std::wstring wname = toWide(name);
  // Without a buffer the call returns the size including the terminating null, while the second
  // returns the length without it: for "abc" 4, then 3, so the resize drops the null.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return fromWide(buf);
}

// Stays in UTF-16 throughout, so a folder name needs no conversion.
static std::filesystem::path envPath(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(name, buf.data(), n);
  buf.resize(n);
  return std::filesystem::path(buf);
}

std::filesystem::path userConfigDir() { return envPath(L"APPDATA"); }

std::filesystem::path browserProfileDir() { return envPath(L"LOCALAPPDATA") / L"Brovik" / L"window"; }

long long processId() { return static_cast<long long>(GetCurrentProcessId()); }

Status createPrivateDirs(const std::filesystem::path& dir) {
  // Folders under the user's profile already carry owner-only access rights,
  // which new folders inherit.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // An error counts only when no folder is there afterwards.
  if (ec && !std::filesystem::is_directory(dir)) return Status::error(pathToUtf8(dir) + ": " + ec.message());
  return {};
}

Status claimPrivateDir(const std::filesystem::path&) { return {}; }

}  // namespace brovik

namespace brovik {
void setEnv(const std::string& name, const std::string& value) {
  std::wstring w = toWide(name);
  std::wstring v = toWide(value);
  // A null value removes the variable, whereas an empty string would leave it set but empty.
  SetEnvironmentVariableW(w.c_str(), value.empty() ? nullptr : v.c_str());
  // Keep the C runtime's copy (_wgetenv) in step.
  _wputenv_s(w.c_str(), v.c_str());
}
}  // namespace brovik
