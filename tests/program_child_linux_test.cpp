// The child process and raw connection of program_child.h on Linux.
#include "tests/program_child.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

namespace brovik::testing {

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
  std::vector<std::string> all = {BROVIK_TEST_PROGRAM, "-no-window", "-data", dataDir.string()};
  all.insert(all.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(BROVIK_TEST_PROGRAM, argv.data());
    _exit(127);
  }
  if (pid < 0) return "fork failed";
  pid_ = pid;
  std::string text = waitForFile(dataDir / "instance.json", std::chrono::seconds(10));
  if (text.empty()) return "no instance.json";
  auto record = nlohmann::json::parse(text);
  port_ = record["port"].get<int>();
  key_ = record["key"].get<std::string>();
  return {};
}

size_t RunningProgram::residentBytes() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

size_t RunningProgram::threadCount() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoull(line.substr(8));
  return 0;
}

bool RunningProgram::running() const {
  return pid_ > 0 && waitpid(static_cast<pid_t>(pid_), nullptr, WNOHANG) == 0;
}

void RunningProgram::stop() {
  if (pid_ <= 0) return;
  kill(static_cast<pid_t>(pid_), SIGKILL);
  waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  pid_ = -1;
}

bool RawConnection::connect(int port) {
  close();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return false;
  }
  // A send the program never takes ends the test's wait instead of
  // stalling it.
  timeval t{15, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
  fd_ = fd;
  return true;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(static_cast<int>(fd_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConnection::shutdownSend() { ::shutdown(static_cast<int>(fd_), SHUT_WR); }

namespace {
// One read of what is there within `wait`: >0 bytes, 0 closed, -1 nothing yet.
long readSome(int fd, std::string& out, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return -1;
  char buf[65536];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;  // closed or reset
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
    done = readSome(static_cast<int>(fd_), got, left) == 0;
  }
  if (closed) *closed = done;
  return got;
}

bool RawConnection::readUntil(std::string& got, std::string_view text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (got.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || readSome(static_cast<int>(fd_), got, left) == 0) return false;
  }
  return true;
}

void RawConnection::close() {
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
  fd_ = -1;
}

}  // namespace brovik::testing
