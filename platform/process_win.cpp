/*
 * Starts programs without waiting for them and looks names up with the system's own search. A name
 * without a folder part goes through findOnPath first, and an empty result ends the start with an
 * error. CreateProcessW takes a single command line, so the program and its arguments are each
 * passed through appendQuoted and joined by spaces. The NUL handle and the attribute list naming
 * it must stay alive until CreateProcessW returns.
 */
#include "platform/process.h"

#include <windows.h>

#include <vector>

#include "platform/handle_win.h"
#include "platform/utf16_win.h"

namespace brovik {

namespace {
// Quotes one argument the way CommandLineToArgvW and the C runtime read it back.
void appendQuoted(std::wstring& cmd, const std::wstring& arg) {
  // An empty argument has to be quoted, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  // Backslashes are literal unless a quote follows them, so each run is counted before deciding
  // how many to write.
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      cmd.append(backslashes * 2, L'\\');
      break;
    }
    // One backslash before a quote becomes three: two for the backslash itself, one to escape the
    // quote.
    if (arg[i] == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
      cmd += L'"';
    } else {
      cmd.append(backslashes, L'\\');
      cmd += arg[i];
    }
  }
  cmd += L'"';
}
}  // namespace

std::string findOnPath(const std::string& name) {
  std::wstring w = toWide(name);
  wchar_t buf[MAX_PATH * 4];
  DWORD n = SearchPathW(nullptr, w.c_str(), L".exe", static_cast<DWORD>(std::size(buf)), buf, nullptr);
  // When the buffer is too small, SearchPathW returns the size it needs, so a large n means buf
  // holds no path.
  if (n == 0 || n >= std::size(buf)) return {};
  return fromWide(std::wstring(buf, n));
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
  std::string exe = program;
  if (program.find_first_of("\\/") == std::string::npos) {
    exe = findOnPath(program);
    if (exe.empty()) return Status::error("exec: \"" + program + "\": executable file not found in %PATH%");
  }
  std::wstring wexe = toWide(exe);
  std::wstring cmd;
  appendQuoted(cmd, wexe);
  for (const auto& a : args) {
    cmd += L' ';
    appendQuoted(cmd, toWide(a));
  }
  SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
  WinHandle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                            OPEN_EXISTING, 0, nullptr));
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = nul.valid() ? nul.get() : nullptr;
  // Only NUL is inherited: sockets are inheritable as Winsock makes them, and
  // a browser that kept the service's listening socket would hold the
  // folder's port after we end.
  HANDLE inherit[] = {nul.get()};
  SIZE_T size = 0;
  // This call is expected to fail; it only reports how many bytes the list needs.
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrs(size);
  auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
  const bool limited =
      nul.valid() && size > 0 && InitializeProcThreadAttributeList(list, 1, 0, &size) &&
      UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit, sizeof inherit, nullptr, nullptr);
  if (limited) si.lpAttributeList = list;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(wexe.c_str(), cmd.data(), nullptr, nullptr, nul.valid(),
                                      CREATE_NO_WINDOW | (limited ? EXTENDED_STARTUPINFO_PRESENT : 0), nullptr, nullptr,
                                      &si.StartupInfo, &pi);
  // Read before the cleanup below, which could replace the error code.
  const DWORD err = GetLastError();
  if (limited) DeleteProcThreadAttributeList(list);
  if (!started) return Status::error("start " + exe + ": " + winErrorText(err));
  // Detached: nothing waits for the process, so its handles go at once.
  WinHandle thread(pi.hThread), process(pi.hProcess);
  return {};
}

}  // namespace brovik
