// RawConnection (raw_connection.h) over Winsock.
#include "tests/raw_connection.h"

#include <winsock2.h>

#include <algorithm>

namespace brovik::testing {

namespace {
// Winsock calls fail until WSAStartup has run in the process, so its call sits in a constructor.
struct WinsockUp {
  WinsockUp() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
  }
};
}  // namespace

bool RawConnection::connect(int port) {
  // A function-local static is built once, on the first connect, and so before the first socket
  // call below.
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
  // Winsock reads this timeout as a DWORD of milliseconds, not as a timeval.
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
  fd_ = static_cast<long long>(s);
  return true;
}

bool RawConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // The length parameter is an int, so each call offers at most 1 MiB; 2.5 MiB takes at least
    // three passes.
    int n =
        ::send(static_cast<SOCKET>(fd_), bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)), 0);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConnection::shutdownSend() { ::shutdown(static_cast<SOCKET>(fd_), SD_SEND); }

long RawConnection::readSome(std::string& out, std::chrono::milliseconds wait) {
  const SOCKET s = static_cast<SOCKET>(fd_);
  WSAPOLLFD p{s, POLLRDNORM, 0};
  // Quiet time gives -1, so the 0 below stays reserved for a closed or reset connection.
  if (WSAPoll(&p, 1, static_cast<INT>(wait.count())) <= 0) return -1;
  char buf[65536];
  int n = recv(s, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  out.append(buf, static_cast<size_t>(n));
  return n;
}

void RawConnection::close() {
  // The -1 mark makes a repeated close do nothing.
  if (fd_ >= 0) closesocket(static_cast<SOCKET>(fd_));
  fd_ = -1;
}

}  // namespace brovik::testing
