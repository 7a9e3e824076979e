// brovik-server serving HTTPS with its own certificate: the exchange works
// over TLS, the session cookie is marked Secure, and a plain HTTP request to
// the TLS port gets no answer. The certificate is made for the test with the
// openssl command; the client is a few lines of OpenSSL that trust exactly
// that certificate.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <string>

#include "net/http_client.h"
#include "tests/raw_connection.h"
#include "tests/server_process_linux.h"
#include "tests/temp_dir.h"

namespace brovik {
namespace {

// Whether a TLS 1.2 client offering only `ciphers` completes a handshake.
bool tls12Handshake(int port, const std::string& caFile, const char* ciphers) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  bool ok = SSL_CTX_set_cipher_list(ctx, ciphers) == 1;
  testing::RawConnection c;
  if (ok && c.connect(port)) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, static_cast<int>(c.handle()));
    SSL_set_tlsext_host_name(ssl, "localhost");
    ok = SSL_connect(ssl) == 1;
    SSL_free(ssl);
  } else {
    ok = false;
  }
  SSL_CTX_free(ctx);
  return ok;
}

// One HTTPS exchange (Connection: close); the raw answer, or "" on failure.
std::string httpsExchange(int port, const std::string& caFile, const std::string& request) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  std::string out;
  testing::RawConnection c;
  if (c.connect(port)) {
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, static_cast<int>(c.handle()));
    SSL_set_tlsext_host_name(ssl, "localhost");
    SSL_set1_host(ssl, "localhost");
    if (SSL_connect(ssl) == 1 && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
      char buf[4096];
      int n;
      while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    SSL_free(ssl);
  }
  SSL_CTX_free(ctx);
  return out;
}

TEST(ServerTls, ServesHttpsWithASecureCookie) {
  const testing::TempDir dir("brovik-server-tls-");
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  ASSERT_TRUE(testing::makeLocalhostCertificate(dir.path)) << "the openssl command is needed";
  testing::ServerProcess server(dir / "sync.db");
  ASSERT_TRUE(server.addUser("alice", "pw-alice-1"));
  ASSERT_TRUE(server.start({"-cert", cert, "-key", key}));
  ASSERT_EQ(server.url().rfind("https://127.0.0.1:", 0), 0u) << server.url();
  const int port = server.port();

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

  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

// With an RSA certificate, as most certificate authorities issue: TLS 1.2
// only with ephemeral key exchange, so that a key stolen later opens no
// recorded session.
TEST(ServerTls, Tls12OnlyWithForwardSecrecy) {
  const testing::TempDir dir("brovik-server-tls-");
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  ASSERT_TRUE(testing::makeLocalhostCertificate(dir.path, "rsa:2048")) << "the openssl command is needed";
  testing::ServerProcess server(dir / "sync.db");
  ASSERT_TRUE(server.start({"-cert", cert, "-key", key}));
  const int port = server.port();
  EXPECT_TRUE(tls12Handshake(port, cert, "ECDHE-RSA-AES128-GCM-SHA256"));
  EXPECT_TRUE(tls12Handshake(port, cert, "ECDHE-RSA-CHACHA20-POLY1305"));
  for (const char* weak : {"AES128-GCM-SHA256", "AES256-SHA256", "AES128-SHA", "ECDHE-RSA-AES128-SHA256"}) {
    EXPECT_FALSE(tls12Handshake(port, cert, weak)) << weak;
  }
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait(), 0);
}

}  // namespace
}  // namespace brovik
