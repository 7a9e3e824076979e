// The child process of program_child.h on Linux.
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

// An empty file counts as not yet there, so a record that has been created but not yet written is
// polled again every 10 ms. The deadline is checked after a read, so even a zero limit tries once.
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
  // A killed run leaves its record behind; without this the wait below could return the old port
  // and key.
  std::filesystem::remove(dataDir / "instance.json");
  std::vector<std::string> all = {BROVIK_TEST_PROGRAM, "-no-window", "-data", dataDir.string()};
  all.insert(all.end(), args.begin(), args.end());
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(BROVIK_TEST_PROGRAM, argv.data());
    // Reached only if execv fails; _exit skips the exit handlers and stream buffers copied from
    // the test process.
    _exit(127);
  }
  if (pid < 0) return "fork failed";
  // Set before the wait, so stop() still ends the child when no record appears.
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
  // waitpid returns 0 while the child runs. The pid_ check matters because -1 would mean any
  // child.
  return pid_ > 0 && waitpid(static_cast<pid_t>(pid_), nullptr, WNOHANG) == 0;
}

void RunningProgram::stop() {
  // With -1, kill would signal every process it may reach.
  if (pid_ <= 0) return;
  kill(static_cast<pid_t>(pid_), SIGKILL);
  waitpid(static_cast<pid_t>(pid_), nullptr, 0);
  pid_ = -1;
}

}  // namespace brovik::testing
