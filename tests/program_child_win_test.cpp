// The child process of program_child.h on Windows.
#include "tests/program_child.h"

#include <winsock2.h>
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace brovik::testing {

namespace {
// Converts UTF-8 in two passes: the first call only counts UTF-16 units, the second fills the
// string. The length is passed explicitly, so no terminator is counted.
std::wstring wide(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The build names the program by its Unix path when tests run under Wine,
// which shows the Unix root as drive Z:.
std::wstring programPath() {
  std::string p = BROVIK_TEST_PROGRAM;
  // "/b/app.exe" becomes "Z:\b\app.exe"; a path without a leading slash is kept as it is.
  if (!p.empty() && p[0] == '/') {
    p = "Z:" + p;
    for (char& c : p)
      if (c == '/') c = '\\';
  }
  return wide(p);
}

}  // namespace

std::string waitForFile(const std::filesystem::path& p, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::ifstream in(p, std::ios::binary);
    if (in) {
      std::stringstream ss;
      ss << in.rdbuf();
      if (!ss.str().empty()) return ss.str();
    }
    if (std::chrono::steady_clock::now() > end) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string RunningProgram::start(const std::filesystem::path& dataDir, const std::vector<std::string>& args) {
  std::filesystem::remove(dataDir / "instance.json");
  // Windows takes one command line, so the quotes keep a path with spaces a single argument.
  std::wstring cmd = L"\"" + programPath() + L"\" -no-window -data \"" + dataDir.wstring() + L"\"";
  for (const auto& a : args) cmd += L" \"" + wide(a) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the mutable buffer. The null environment
  // passes on this process's own.
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return "CreateProcess failed: " + std::to_string(GetLastError());
  CloseHandle(pi.hThread);
  // Kept open until stop(), and stored before the wait so that a start without a record can still
  // be ended.
  handle_ = pi.hProcess;
  pid_ = pi.dwProcessId;
  std::string text = waitForFile(dataDir / "instance.json", std::chrono::seconds(20));
  if (text.empty()) return "no instance.json";
  auto record = nlohmann::json::parse(text);
  port_ = record["port"].get<int>();
  key_ = record["key"].get<std::string>();
  return {};
}

size_t RunningProgram::residentBytes() const {
  PROCESS_MEMORY_COUNTERS c{};
  if (!handle_ || !K32GetProcessMemoryInfo(static_cast<HANDLE>(handle_), &c, sizeof c)) return 0;
  // Already in bytes, so nothing is scaled.
  return c.WorkingSetSize;
}

size_t RunningProgram::threadCount() const {
  // A thread snapshot covers the whole system whatever process id is given, so the loop counts by
  // owner.
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  size_t n = 0;
  THREADENTRY32 t{};
  // Thread32First fails unless the size is set.
  t.dwSize = sizeof t;
  for (BOOL ok = Thread32First(snap, &t); ok; ok = Thread32Next(snap, &t))
    if (t.th32OwnerProcessID == static_cast<DWORD>(pid_)) ++n;
  CloseHandle(snap);
  return n;
}

bool RunningProgram::running() const {
  // A process handle is signalled once the process ends, so a zero wait that times out means it
  // still runs.
  return handle_ && WaitForSingleObject(static_cast<HANDLE>(handle_), 0) == WAIT_TIMEOUT;
}

void RunningProgram::stop() {
  if (!handle_) return;
  TerminateProcess(static_cast<HANDLE>(handle_), 0);
  // TerminateProcess returns before the process is gone; wait up to 10 s for the end.
  WaitForSingleObject(static_cast<HANDLE>(handle_), 10000);
  CloseHandle(static_cast<HANDLE>(handle_));
  // Makes a second stop(), such as the destructor's, do nothing.
  handle_ = nullptr;
  pid_ = -1;
}

}  // namespace brovik::testing
