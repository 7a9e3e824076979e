#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/utf16_win.h"
#include "shell/main.h"

// The GUI entry point (no console); arguments arrive as UTF-16.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  // DLLs loaded later (WinHTTP and crypt32 at their first call) come from
  // the system folder only, never from the program's or the current folder.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 1; argv && i < argc; ++i) args.push_back(brovik::fromWide(argv[i]));
  if (argv) LocalFree(argv);
  int rc = brovik::brovikMain(args);
  std::fflush(nullptr);
  ExitProcess(static_cast<UINT>(rc));
}
