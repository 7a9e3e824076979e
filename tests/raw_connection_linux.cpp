// RawConnection (raw_connection.h) over POSIX sockets.
#include "tests/raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace brovik::testing {

bool RawConnection::connect(int port) {
  // Drops any earlier connection first, so reconnecting leaks no descriptor and a failed attempt
  // leaves `fd_` at -1.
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
    // MSG_NOSIGNAL makes a write to a closed peer return an error; without it SIGPIPE would by
    // default end the whole test process. The kernel may take only part of the bytes, hence the
    // loop.
    ssize_t n = ::send(static_cast<int>(fd_), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Ends only the sending half: the peer reads end of input, while replies can still be read here.
void RawConnection::shutdownSend() { ::shutdown(static_cast<int>(fd_), SHUT_WR); }

long RawConnection::readSome(std::string& out, std::chrono::milliseconds wait) {
  const int fd = static_cast<int>(fd_);
  pollfd p{fd, POLLIN, 0};
  // A timeout must give -1, since callers take 0 as closed.
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return -1;
  char buf[65536];
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return 0;  // closed or reset
  out.append(buf, static_cast<size_t>(n));
  return n;
}

void RawConnection::close() {
  // Resetting `fd_` afterwards lets connect, the caller and the destructor each call this without
  // closing a descriptor twice.
  if (fd_ >= 0) ::close(static_cast<int>(fd_));
  fd_ = -1;
}

}  // namespace brovik::testing
