/*
 * Forks brovik-server and runs the PostgreSQL script for tests, turning wait statuses into plain
 * exit codes. A one-off command gets its input through a pipe and leaves its standard error in a
 * temporary file, read back once it has ended. A serving process instead reports its address on a
 * standard output pipe, and the process id kept from then on is what stopping and waiting act on.
 * The PostgreSQL side keeps just the folder of a successful start, which later calls hand back to
 * the script.
 */
#include "tests/server_process_linux.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brovik::testing {

namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string textOf(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// In the child: replaces it with brovik-server `args`; never returns.
[[noreturn]] void execServer(const std::vector<std::string>& args) {
  // The pointers borrow from `args`, which must stay alive until execv replaces the process.
  std::vector<char*> argv{const_cast<char*>(BROVIK_SERVER_PROGRAM)};
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  execv(BROVIK_SERVER_PROGRAM, argv.data());
  // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied from
  // the parent by fork.
  _exit(127);
}

// A normal exit keeps its code; death by SIGKILL (9) gives 128 + 9 = 137.
int exitCode(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

bool makeLocalhostCertificate(const std::filesystem::path& dir, const std::string& newKey) {
  // `newKey` is left unquoted so the shell splits it into several options, as the default value
  // with its -pkeyopt needs.
  const std::string command = "openssl req -x509 -newkey " + newKey +
                              " -nodes -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout '" +
                              (dir / "key.pem").string() + "' -out '" + (dir / "cert.pem").string() +
                              "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

int runServerTool(const std::vector<std::string>& args, const std::string& input, std::string* err) {
  int in[2];
  if (pipe(in) != 0) return -1;
  char errPath[] = "/tmp/brovik-tool-XXXXXX";
  int errFd = mkstemp(errPath);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(errFd, 2);
    // While the child held this write end, its own standard input would never reach end of file.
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
  // Read only after waitpid, when the text is complete.
  if (err) *err = textOf(errPath);
  close(errFd);
  unlink(errPath);
  return exitCode(status);
}

ServerProcess::ServerProcess(std::filesystem::path db) : ServerProcess(db.string(), db.string() + ".log") {}

ServerProcess::ServerProcess(std::string target, std::filesystem::path logFile)
    : db_(std::move(target)), logFile_(std::move(logFile)) {}

ServerProcess::~ServerProcess() { stop(); }

bool ServerProcess::addUser(const std::string& name, const std::string& password) {
  return runServerTool({"adduser", name, "-db", db_}, password + "\n") == 0;
}

bool ServerProcess::delUser(const std::string& name) {
  return runServerTool({"deluser", name, "-db", db_}) == 0;
}

bool ServerProcess::start(const std::vector<std::string>& extra) {
  const std::string logFile = logFile_.string();
  int out[2];
  if (pipe(out) != 0) return false;
  pid_ = fork();
  if (pid_ == 0) {
    int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(fd, 2);
    dup2(out[1], 1);
    close(out[0]);
    std::vector<std::string> args{"serve", "-listen", "127.0.0.1:0", "-db", db_};
    args.insert(args.end(), extra.begin(), extra.end());
    execServer(args);
  }
  // With the parent's copy open, the read loop below would hang if the child died without printing
  // a line.
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  // pid_ stays set on this failure, so stop() or the destructor still ends and reaps the child.
  if (line.rfind("listening on http://", 0) != 0 && line.rfind("listening on https://", 0) != 0) return false;
  url_ = line.substr(std::string("listening on ").size());
  port_ = std::stoi(line.substr(line.rfind(':') + 1));
  return true;
}

void ServerProcess::stop(int sig) {
  // Also protects kill(), for which -1 means every process it may signal and 0 the whole process
  // group.
  if (pid_ <= 0) return;
  ::kill(pid_, sig);
  wait();
}

int ServerProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  // Marks the child as reaped, so a later stop() or wait() cannot touch a reused process id.
  pid_ = -1;
  return exitCode(status);
}

std::string ServerProcess::log() const { return textOf(logFile_); }

namespace {

// Runs tests/postgres.sh with `args`; its exit code, standard output
// (trimmed) in `out` and standard error in `err`.
int postgresScript(const std::string& args, std::string& out, std::string& err) {
  char errPath[] = "/tmp/brovik-pg-XXXXXX";
  int errFd = mkstemp(errPath);
  if (errFd < 0) return -1;
  // Only the unique name is needed; the shell opens the file itself through 2>.
  close(errFd);
  const std::string cmd = std::string("bash '") + BROVIK_POSTGRES_SCRIPT + "' " + args + " 2>" + errPath;
  FILE* p = popen(cmd.c_str(), "r");
  out.clear();
  if (p) {
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  }
  int status = p ? pclose(p) : -1;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  err = textOf(errPath);
  unlink(errPath);
  return status == -1 ? -1 : exitCode(status);
}

}  // namespace

bool PostgresServer::start(const std::filesystem::path& dir, std::string& why, bool& absent, bool durable) {
  std::string out, err;
  absent = false;
  int rc = postgresScript("start '" + dir.string() + "'" + (durable ? " durable" : ""), out, err);
  if (rc == 77) {
    absent = true;
    why = err;
    return false;
  }
  if (rc != 0) {
    why = "PostgreSQL did not start: " + err;
    return false;
  }
  // Set only on success, so stop() does nothing after a first start that failed.
  dir_ = dir;
  return true;
}

std::string PostgresServer::createDb(const std::string& name) {
  std::string out, err;
  if (postgresScript("createdb '" + dir_.string() + "' " + name, out, err) != 0) return {};
  return out;
}

void PostgresServer::stop() {
  if (dir_.empty()) return;
  std::string out, err;
  postgresScript("stop '" + dir_.string() + "'", out, err);
}

PostgresServer::~PostgresServer() { stop(); }

}  // namespace brovik::testing
