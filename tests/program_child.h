// The real program as a child process, and a raw TCP connection to it, for
// tests that talk to the program over loopback on either platform.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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

class RawConnection {
 public:
  RawConnection() = default;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { close(); }

  bool connect(int port);
  // Sends all of `bytes`; false when the peer has closed or reset.
  bool send(std::string_view bytes);
  void shutdownSend();
  // Reads until the peer closes or `limit` has passed; `closed` tells which.
  std::string readUntilClosed(std::chrono::milliseconds limit, bool* closed = nullptr);
  // Reads until `text` has arrived (true) or the peer closed or `limit` passed.
  bool readUntil(std::string& got, std::string_view text, std::chrono::milliseconds limit);
  void close();

 private:
  long long fd_ = -1;
};

// Waits up to `limit` for the file, then returns its text ("" when absent).
std::string waitForFile(const std::filesystem::path& p, std::chrono::milliseconds limit);

}  // namespace brovik::testing
