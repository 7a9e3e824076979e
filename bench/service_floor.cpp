// The floor for the service benchmark: the least a program can do to serve
// loopback HTTP. It binds 127.0.0.1 at a port the system picks, listens,
// publishes the port the way the program does (a file written under a
// temporary name, then renamed), and answers every request on each connection
// with a fixed 204 until the client closes. Built statically, so its start
// costs no dynamic loading.
//   brovik_service_floor <port-file>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 64) != 0) return 1;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  std::string tmp = std::string(argv[1]) + ".tmp";
  if (FILE* f = std::fopen(tmp.c_str(), "w")) {
    std::fprintf(f, "{\"port\":%d}", ntohs(a.sin_port));
    std::fclose(f);
    std::rename(tmp.c_str(), argv[1]);
  }
  static const char kAnswer[] = "HTTP/1.1 204 No Content\r\n\r\n";
  for (;;) {
    int c = accept(ls, nullptr, nullptr);
    if (c < 0) return 1;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t end;
      while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
        buf.erase(0, end + 4);
        if (send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL) < 0) break;
      }
    }
    close(c);
  }
}
