#include "tests/server_process_linux.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace brovik::testing {

namespace {

std::string textOf(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// In the child: replaces it with brovik-server `args`; never returns.
[[noreturn]] void execServer(const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(BROVIK_SERVER_PROGRAM)};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(BROVIK_SERVER_PROGRAM, argv.data());
  _exit(127);
}

int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

int runServerTool(const std::vector<std::string>& args, const std::string& input, std::string* err) {
  int in[2];
  if (pipe(in) != 0) return -1;
  char errPath[] = "/tmp/brovik-tool-XXXXXX";
  int errFd = mkstemp(errPath);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(errFd, 2);
    close(in[1]);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execServer(args);
  }
  close(in[0]);
  // The program may end before it reads (a usage error): no SIGPIPE then.
  signal(SIGPIPE, SIG_IGN);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (err) *err = textOf(errPath);
  close(errFd);
  unlink(errPath);
  return exitCode(status);
}

ServerProcess::ServerProcess(std::filesystem::path db) : db_(std::move(db)) {}

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::addUser(const std::string& name, const std::string& password) {
  return runServerTool({"adduser", name, "-db", db_.string()}, password + "\n") == 0;
}

bool ServerProcess::delUser(const std::string& name) {
  return runServerTool({"deluser", name, "-db", db_.string()}) == 0;
}

bool ServerProcess::start(const std::vector<std::string>& extra) {
  const std::string logFile = db_.string() + ".log";
  int out[2];
  if (pipe(out) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 2);
    dup2(out[1], 1);
    close(out[0]);
    std::vector<std::string> args{"serve", "-listen", "127.0.0.1:0", "-db", db_.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    execServer(args);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (line.rfind("listening on http://", 0) != 0 && line.rfind("listening on https://", 0) != 0) return false;
  url_ = line.substr(std::string("listening on ").size());
  port_ = std::stoi(line.substr(line.rfind(':') + 1));
  return true;
}

void ServerProcess::stop(int sig) {
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  wait();
}

int ServerProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return exitCode(status);
}

std::string ServerProcess::log() const { return textOf(db_.string() + ".log"); }

}  // namespace brovik::testing
