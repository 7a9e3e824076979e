// A raw TCP connection to a loopback port, for tests that send what no HTTP
// client would (torn heads, slow bodies, pipelined requests) and read the
// bytes that come back. Not thread-safe; one owner at a time.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace brovik::testing {

class RawConnection {
 public:
  RawConnection() = default;
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  ~RawConnection() { close(); }

  // Connects to 127.0.0.1:`port`; false when refused. Sends that the peer
  // does not take end after 15 s.
  bool connect(int port);
  // Sends all of `bytes`; false when the peer has closed or reset.
  bool send(std::string_view bytes);
  void shutdownSend();
  // Reads until the peer closes or `limit` has passed; `closed` tells which.
  std::string readUntilClosed(std::chrono::milliseconds limit, bool* closed = nullptr);
  // Reads until `text` has arrived (true) or the peer closed or `limit` passed.
  bool readUntil(std::string& got, std::string_view text, std::chrono::milliseconds limit);
  void close();
  // The socket (a SOCKET on Windows), for a layer on top such as TLS; -1
  // when not connected. The connection keeps owning it.
  long long handle() const { return fd_; }

 private:
  // One read of what arrives within `wait` (one per platform): the number
  // of bytes appended to `out`, 0 when the peer closed or reset, -1 when
  // nothing came.
  long readSome(std::string& out, std::chrono::milliseconds wait);

  long long fd_ = -1;
};

}  // namespace brovik::testing
