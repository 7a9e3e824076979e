// The floor for the service benchmark: the least a program can do to serve
// loopback HTTP. It binds 127.0.0.1 at a port the system picks, listens,
// publishes the port the way the program does (a file written under a
// temporary name, then renamed), and answers every request on each connection
// with a fixed 204 until the client closes. Built statically, so its start
// costs no dynamic loading; built for Windows too, as the floor of the Windows
// program under Wine.
//   brovik_service_floor <port-file>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using Socket = SOCKET;
static void closeSocket(Socket s) { closesocket(s); }
constexpr int kNoSignal = 0;
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
using Socket = int;
static void closeSocket(Socket s) { close(s); }
constexpr int kNoSignal = MSG_NOSIGNAL;
#endif

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
#ifdef _WIN32
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 1;
#endif
  Socket ls = socket(AF_INET, SOCK_STREAM, 0);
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
    std::remove(argv[1]);  // Windows does not rename over a file
    std::rename(tmp.c_str(), argv[1]);
  }
  static const char kAnswer[] = "HTTP/1.1 204 No Content\r\n\r\n";
  for (;;) {
    Socket c = accept(ls, nullptr, nullptr);
#ifdef _WIN32
    if (c == INVALID_SOCKET) return 1;
#else
    if (c < 0) return 1;
#endif
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    std::string buf;
    char chunk[4096];
    for (;;) {
      int n = static_cast<int>(recv(c, chunk, sizeof chunk, 0));
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t end;
      while ((end = buf.find("\r\n\r\n")) != std::string::npos) {
        buf.erase(0, end + 4);
        if (send(c, kAnswer, sizeof kAnswer - 1, kNoSignal) < 0) break;
      }
    }
    closeSocket(c);
  }
}
