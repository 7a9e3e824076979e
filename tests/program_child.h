// The real program as a child process, for tests that talk to it over
// loopback on either platform (with RawConnection, tests/raw_connection.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/raw_connection.h"

namespace brovik::testing {

class RunningProgram {
 public:
  RunningProgram() = default;
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  ~RunningProgram() { stop(); }

  // Starts the program under test with -no-window -data `dataDir` (plus
  // `args`) and waits up to 10 s for its instance record. The child inherits
  // this process's environment. Returns "" or what went wrong.
  std::string start(const std::filesystem::path& dataDir, const std::vector<std::string>& args = {});
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // The access key from the instance record, for the X-Brovik header.
  const std::string& key() const { return key_; }
  // The child's resident memory now, in bytes (0 when unknown).
  size_t residentBytes() const;
  // The child's number of threads now (0 when unknown).
  size_t threadCount() const;
  // Whether the child is still running (it has not ended on its own).
  bool running() const;
  // Ends the child at once.
  void stop();

 private:
  long long pid_ = -1;
  void* handle_ = nullptr;  // the process handle where the platform has one
  int port_ = 0;
  std::string key_;
};

// Waits up to `limit` for the file, then returns its text ("" when absent).
std::string waitForFile(const std::filesystem::path& p, std::chrono::milliseconds limit);

}  // namespace brovik::testing
