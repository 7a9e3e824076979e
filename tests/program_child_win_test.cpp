// The child process and raw connection of program_child.h on Windows.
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
  if (!p.empty() && p[0] == '/') {
    p = "Z:" + p;
    for (char& c : p)
      if (c == '/') c = '\\';
  }
  return wide(p);
}

struct WinsockUp {
  WinsockUp() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
};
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
  std::wstring cmd = L"\"" + programPath() + L"\" -no-window -data \"" + dataDir.wstring() + L"\"";
  for (const auto& a : args) cmd += L" \"" + wide(a) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
    return "CreateProcess failed: " + std::to_string(GetLastError());
  CloseHandle(pi.hThread);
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
  return c.WorkingSetSize;
}

size_t RunningProgram::threadCount() const {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  size_t n = 0;
  THREADENTRY32 t{};
  t.dwSize = sizeof t;
  for (BOOL ok = Thread32First(snap, &t); ok; ok = Thread32Next(snap, &t))
    if (t.th32OwnerProcessID == static_cast<DWORD>(pid_)) ++n;
  CloseHandle(snap);
  return n;
}

bool RunningProgram::running() const {
  return handle_ && WaitForSingleObject(static_cast<HANDLE>(handle_), 0) == WAIT_TIMEOUT;
}

void RunningProgram::stop() {
  if (!handle_) return;
  TerminateProcess(static_cast<HANDLE>(handle_), 0);
  WaitForSingleObject(static_cast<HANDLE>(handle_), 10000);
  CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  pid_ = -1;
}

bool RawConnection::connect(int port) {
  static WinsockUp up;
  close();
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    closesocket(s);
    return false;
  }
  // A send the program never takes ends the test's wait instead of
  // stalling it.
  DWORD t = 15000;
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
  fd_ = static_cast<long long>(s);
  return true;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    int n =
        ::send(static_cast<SOCKET>(fd_), bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)), 0);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConnection::shutdownSend() { ::shutdown(static_cast<SOCKET>(fd_), SD_SEND); }

namespace {
long readSome(SOCKET s, std::string& out, std::chrono::milliseconds wait) {
  WSAPOLLFD p{s, POLLRDNORM, 0};
  if (WSAPoll(&p, 1, static_cast<INT>(wait.count())) <= 0) return -1;
  char buf[65536];
  int n = recv(s, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  out.append(buf, static_cast<size_t>(n));
  return n;
}
}  // namespace

std::string RawConnection::readUntilClosed(std::chrono::milliseconds limit, bool* closed) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + limit;
  bool done = false;
  while (!done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    done = readSome(static_cast<SOCKET>(fd_), got, left) == 0;
  }
  if (closed) *closed = done;
  return got;
}

bool RawConnection::readUntil(std::string& got, std::string_view text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (got.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || readSome(static_cast<SOCKET>(fd_), got, left) == 0) return false;
  }
  return true;
}

void RawConnection::close() {
  if (fd_ >= 0) closesocket(static_cast<SOCKET>(fd_));
  fd_ = -1;
}

}  // namespace brovik::testing
