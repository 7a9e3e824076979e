// brovik-server as a child process (Linux only), for the server's own tests,
// the desktop program's sync tests and the benchmarks: its account commands
// run once, and the server serving on a loopback port the system picks.
// The program is the one the build made (BROVIK_SERVER_PROGRAM).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace brovik::testing {

// Runs brovik-server with `args` (its command first) and `input` on its
// standard input, and waits for it. Returns the exit code (128 + the signal
// when killed, -1 when it could not start), with its standard error in `err`.
int runServerTool(const std::vector<std::string>& args, const std::string& input = "", std::string* err = nullptr);

// A self-signed certificate for "localhost" (and no other name), made with
// the openssl command as `dir`/cert.pem with its key in `dir`/key.pem;
// `newKey` is the key openssl's -newkey makes. True when both were made.
bool makeLocalhostCertificate(const std::filesystem::path& dir,
                              const std::string& newKey = "ec -pkeyopt ec_paramgen_curve:prime256v1");

class ServerProcess {
 public:
  // The server of the database file `db` (made on first use). Its standard
  // error goes to `db` + ".log" (see log()).
  explicit ServerProcess(std::filesystem::path db);
  // The server of `target` (a file or a postgres:// URL), its standard
  // error appended to `logFile`.
  ServerProcess(std::string target, std::filesystem::path logFile);
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  // Stops a running server gracefully (stop()).
  ~ServerProcess();

  // Creates an account (the password goes in on standard input); true when
  // the command succeeded.
  bool addUser(const std::string& name, const std::string& password);
  // Removes an account with its document.
  bool delUser(const std::string& name);

  // Starts serving on 127.0.0.1, port 0 (`extra` options follow and may
  // override that, or add -cert and -key) and waits for the "listening on"
  // line; false when the program ended or said something else.
  bool start(const std::vector<std::string>& extra = {});
  // Sends `sig` (SIGTERM: a graceful stop) and waits for the end. Nothing
  // when not running.
  void stop(int sig = SIGTERM);
  // Waits for the process to end by itself or by a signal sent to pid();
  // the exit code, 128 + the signal when killed.
  int wait();

  // "http://127.0.0.1:PORT" (or https), and the port, once started.
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Everything the server wrote to standard error so far (every start of
  // this database's servers, one after another).
  std::string log() const;

 private:
  std::string db_;
  std::filesystem::path logFile_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string url_;
};

// A PostgreSQL server of a test's own (tests/postgres.sh): in a folder of
// the test's, on a unix socket there, stopped when the object goes.
class PostgresServer {
 public:
  // Starts the server in `dir` (made; fsync on when `durable`). False with
  // the reason in `why`; `absent` tells that the binaries are not installed
  // (the test is skipped then, never failed).
  bool start(const std::filesystem::path& dir, std::string& why, bool& absent, bool durable = false);
  // Makes a new database; its URL, or "" on failure.
  std::string createDb(const std::string& name);
  // Stops the server at once (as a crash would), keeping its data; start()
  // with the same folder starts it again.
  void stop();
  ~PostgresServer();

 private:
  std::filesystem::path dir_;
};

}  // namespace brovik::testing
