// brovik-server as a child process on a loopback port the system picks, for
// the desktop program's sync tests (Linux only).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brovik::testing {

class ServerProcess {
 public:
  explicit ServerProcess(std::filesystem::path db) : db_(std::move(db)) {}
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { stop(); }

  // Creates an account (the password goes in on standard input).
  bool addUser(const std::string& name, const std::string& password) {
    int in[2];
    if (pipe(in) != 0) return false;
    pid_t p = fork();
    if (p == 0) {
      dup2(in[0], 0);
      close(in[1]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(BROVIK_SERVER_PROGRAM, BROVIK_SERVER_PROGRAM, "adduser", name.c_str(), "-db", db_.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    std::string line = password + "\n";
    (void)!write(in[1], line.data(), line.size());
    close(in[1]);
    int status = 0;
    waitpid(p, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Removes an account with its document.
  bool delUser(const std::string& name) {
    pid_t p = fork();
    if (p == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl(BROVIK_SERVER_PROGRAM, BROVIK_SERVER_PROGRAM, "deluser", name.c_str(), "-db", db_.c_str(), nullptr);
      _exit(127);
    }
    int status = 0;
    waitpid(p, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // Starts serving (with `extra` options, such as -cert and -key) and waits
  // for the "listening on" line; false on failure.
  bool start(const std::vector<std::string>& extra = {}) {
    int out[2];
    if (pipe(out) != 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 2);
      std::vector<std::string> args = {BROVIK_SERVER_PROGRAM, "serve", "-listen", "127.0.0.1:0", "-db", db_.string()};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(BROVIK_SERVER_PROGRAM, argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.rfind("listening on http://", 0) != 0 && line.rfind("listening on https://", 0) != 0) return false;
    url_ = line.substr(std::string("listening on ").size());
    return true;
  }

  // Ends the process (SIGTERM: a graceful stop) and waits for it.
  void stop(int sig = SIGTERM) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  const std::string& url() const { return url_; }

 private:
  std::filesystem::path db_;
  pid_t pid_ = -1;
  std::string url_;
};

}  // namespace brovik::testing
