// brovik.exe under Wine: one instance per data folder, the tray window of a
// running program, the session end that stops it in order, and the command
// line's words in a message box.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/tray_win.h"
#include "tests/temp_dir.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;

fs::path programPath() {
  wchar_t buf[MAX_PATH];
  GetModuleFileNameW(nullptr, buf, MAX_PATH);
  return fs::path(buf).parent_path() / L"brovik.exe";  // built beside the tests
}

struct Proc {
  HANDLE h = nullptr;
  DWORD pid = 0;
};

Proc start(const std::wstring& args) {
  std::wstring cmd = L"\"" + programPath().wstring() + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return {};
  CloseHandle(pi.hThread);
  return {pi.hProcess, pi.dwProcessId};
}

// The exit code, or -1 while it still runs after `ms`.
long waitExit(const Proc& p, DWORD ms) {
  if (WaitForSingleObject(p.h, ms) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(p.h, &code);
  return static_cast<long>(code);
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string waitInstance(const fs::path& data) {
  for (int i = 0; i < 500 && !fs::exists(data / "instance.json"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return readAll(data / "instance.json");
}

// The tray window of process `pid`, waiting for it up to 10 s.
HWND trayOf(DWORD pid) {
  for (int i = 0; i < 500; ++i) {
    HWND w = nullptr;
    while ((w = FindWindowExW(nullptr, w, L"BrovikTray", L"Brovik")) != nullptr) {
      DWORD owner = 0;
      GetWindowThreadProcessId(w, &owner);
      if (owner == pid) return w;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return nullptr;
}

// The message box of process `pid` (class "#32770", caption "Brovik") with the
// text of its static controls, waiting for it up to 10 s.
struct Box {
  HWND hwnd = nullptr;
  std::wstring text;
};
Box boxOf(DWORD pid) {
  struct Search {
    DWORD pid;
    Box box;
  } s{pid, {}};
  for (int i = 0; i < 500 && !s.box.hwnd; ++i) {
    EnumWindows(
        [](HWND w, LPARAM lp) -> BOOL {
          auto* s = reinterpret_cast<Search*>(lp);
          DWORD owner = 0;
          GetWindowThreadProcessId(w, &owner);
          wchar_t buf[64];
          if (owner != s->pid || !GetClassNameW(w, buf, 64) || std::wstring(buf) != L"#32770") return TRUE;
          GetWindowTextW(w, buf, 64);
          if (std::wstring(buf) != L"Brovik") return TRUE;
          s->box.hwnd = w;
          return FALSE;
        },
        reinterpret_cast<LPARAM>(&s));
    if (!s.box.hwnd) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (s.box.hwnd)
    EnumChildWindows(
        s.box.hwnd,
        [](HWND c, LPARAM lp) -> BOOL {
          wchar_t cls[32], text[1024];
          if (GetClassNameW(c, cls, 32) && _wcsicmp(cls, L"Static") == 0 && GetWindowTextW(c, text, 1024) > 0)
            reinterpret_cast<Box*>(lp)->text += text;
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&s.box));
  return s.box;
}

// A GUI program has no console: its help and its complaint about an option
// come in a message box, and the exit status follows the box.
TEST(ProgramWin, CommandLineWordsInAMessageBox) {
  struct Case {
    std::wstring args;
    std::wstring want;
    long code;
  };
  const Case cases[] = {
      {L"-h", L"-no-window", 0},
      {L"-x", L"flag provided but not defined: -x", 2},
      {L"-data", L"flag needs an argument: -data", 2},
  };
  for (const auto& c : cases) {
    Proc p = start(c.args);
    ASSERT_NE(p.h, nullptr);
    Box box = boxOf(p.pid);
    EXPECT_NE(box.hwnd, nullptr) << "no message box for " << std::string(c.args.begin(), c.args.end());
    EXPECT_NE(box.text.find(c.want), std::wstring::npos);
    EXPECT_NE(box.text.find(L"-data"), std::wstring::npos) << "the usage comes with it";
    EXPECT_EQ(waitExit(p, 0), -1) << "the program waits for the box";
    if (box.hwnd) PostMessageW(box.hwnd, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(waitExit(p, 10000), c.code);
    if (waitExit(p, 0) < 0) TerminateProcess(p.h, 1);
    CloseHandle(p.h);
  }
}

TEST(ProgramWin, OneInstancePerFolderTrayIconAndSessionEnd) {
  const testing::TempDir dir("brovik-instance-");
  const fs::path data = dir / "data", other = dir / "other";

  Proc first = start(L"-no-window -data \"" + data.wstring() + L"\"");
  ASSERT_NE(first.h, nullptr);
  const std::string record = waitInstance(data);
  ASSERT_FALSE(record.empty());
  ASSERT_NE(trayOf(first.pid), nullptr);

  // A second start for the same folder asks the first to focus (204) and
  // ends with 0, without a record of its own.
  Proc second = start(L"-no-window -data \"" + data.wstring() + L"\"");
  EXPECT_EQ(waitExit(second, 20000), 0);
  EXPECT_EQ(readAll(data / "instance.json"), record);
  if (waitExit(second, 0) < 0) TerminateProcess(second.h, 1);
  CloseHandle(second.h);

  // Another folder runs beside it, with its own icon.
  Proc beside = start(L"-no-window -data \"" + other.wstring() + L"\"");
  EXPECT_FALSE(waitInstance(other).empty());
  EXPECT_NE(trayOf(beside.pid), nullptr);
  EXPECT_EQ(waitExit(beside, 0), -1);

  // Ending the Windows session stops each in order before the answer: the
  // record is gone and the process ends with 0.
  for (const Proc* p : {&first, &beside}) {
    HWND w = trayOf(p->pid);
    ASSERT_NE(w, nullptr);
    // The tray thread may still be adding its icon (Wine's shell answers
    // slowly on a loaded machine): ask until it answers.
    DWORD_PTR ok = 0;
    for (int i = 0; i < 12 && !SendMessageTimeoutW(w, WM_QUERYENDSESSION, 0, 0, SMTO_NORMAL, 5000, &ok); ++i) {
    }
    EXPECT_EQ(ok, 1u);
    EXPECT_NE(SendMessageTimeoutW(w, WM_ENDSESSION, TRUE, 0, SMTO_NORMAL, 30000, &ok), 0);
  }
  EXPECT_FALSE(fs::exists(data / "instance.json"));
  EXPECT_FALSE(fs::exists(other / "instance.json"));
  EXPECT_EQ(waitExit(first, 20000), 0);
  EXPECT_EQ(waitExit(beside, 20000), 0);
  for (const Proc* p : {&first, &beside}) {
    if (waitExit(*p, 0) < 0) TerminateProcess(p->h, 1);
    CloseHandle(p->h);
  }
}

}  // namespace
}  // namespace brovik
