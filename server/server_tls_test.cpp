// brovik-server serving HTTPS with its own certificate: the exchange works
// over TLS, the session cookie is marked Secure, and a plain HTTP request to
// the TLS port gets no answer. The certificate is made for the test with the
// openssl command; the client is a few lines of OpenSSL that trust exactly
// that certificate.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "net/http_client.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One HTTPS exchange (Connection: close); the raw answer, or "" on failure.
std::string httpsExchange(int port, const std::string& caFile, const std::string& request) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  std::string out;
  int fd = connectTo(port);
  if (fd >= 0) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    SSL_free(ssl);
    close(fd);
  }
  SSL_CTX_free(ctx);
  return out;
}

TEST(ServerTls, ServesHttpsWithASecureCookie) {
  const fs::path dir = fs::temp_directory_path() / ("brovik-server-tls-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string gen =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localhost"
      " -addext subjectAltName=DNS:localhost -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0) << "the openssl command is needed";
  const std::string db = (dir / "sync.db").string();
  std::string add = std::string("echo pw-alice-1 | ") + BROVIK_SERVER_PROGRAM + " adduser alice -db " + db;
  ASSERT_EQ(std::system(add.c_str()), 0);

  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 2);
    execl(BROVIK_SERVER_PROGRAM, BROVIK_SERVER_PROGRAM, "serve", "-listen", "127.0.0.1:0", "-db", db.c_str(), "-cert",
          cert.c_str(), "-key", key.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  ASSERT_EQ(line.rfind("listening on https://127.0.0.1:", 0), 0u) << line;
  int port = std::stoi(line.substr(line.rfind(':') + 1));

  const std::string body = R"({"password":"pw-alice-1","username":"alice"})";
  std::string answer = httpsExchange(port, cert,
                                     "POST /api/login HTTP/1.1\r\nHost: localhost\r\nX-Brovik: 1\r\n"
                                     "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                         std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  size_t at = answer.find("brovik_session=");
  ASSERT_NE(at, std::string::npos) << answer;
  std::string setCookie = answer.substr(at, answer.find("\r\n", at) - at);
  EXPECT_NE(setCookie.find("; Secure"), std::string::npos) << setCookie;
  std::string cookie = setCookie.substr(0, setCookie.find(';'));

  answer = httpsExchange(port, cert,
                         "GET /api/data HTTP/1.1\r\nHost: localhost\r\nX-Brovik: 1\r\nCookie: " + cookie +
                             "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
  EXPECT_NE(answer.find("\r\n\r\n{}"), std::string::npos) << answer;

  // Plain HTTP to the TLS port: no HTTP answer.
  ClientRequest plain;
  plain.host = "127.0.0.1";
  plain.port = port;
  plain.path = "/api/data";
  plain.headers = {{"X-Brovik", "1"}, {"Cookie", cookie}};
  auto res = httpExchange(plain);
  EXPECT_TRUE(!res.isOk() || res->status != 200);

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brovik
