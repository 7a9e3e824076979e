// The sync client against a server with a certificate it cannot trust, and
// an error answer that would never end (Linux: the real brovik-server over
// TLS, a raw socket).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/fs.h"
#include "store/store.h"
#include "sync/config.h"
#include "sync/protocol.h"
#include "tests/sync_testing.h"
#include "sync/syncer.h"
#include "tests/silent_port_linux.h"
#include "tests/sync_fixtures.h"
#include "tests/server_process_linux.h"

namespace brovik {
namespace {

using namespace std::chrono_literals;

TEST(SyncClientTls, AnUntrustedCertificateSaysSo) {
  testing::KeyHome keys;
  testing::TempDir dir, serverDir{"brovik-server-"};
  const std::string cert = (serverDir / "cert.pem").string(), key = (serverDir / "key.pem").string();
  // Self-signed for "localhost": untrusted under any name, and made for
  // another name than 127.0.0.1.
  ASSERT_TRUE(testing::makeLocalhostCertificate(serverDir.path)) << "the openssl command is needed";
  testing::ServerProcess server(serverDir / "sync.db");
  ASSERT_TRUE(server.addUser("kim", "pw-1234"));
  ASSERT_TRUE(server.start({"-cert", cert, "-key", key}));
  const std::string port = server.url().substr(server.url().rfind(':'));

  auto st = openStore(dir.path).value();
  auto sy = newSyncer(dir.path, st);
  for (const std::string& url : {"https://localhost" + port, "https://127.0.0.1" + port}) {
    Status s = sy->login(Deadline::in(10s), url, "kim", "pw-1234");
    EXPECT_EQ(s.message(), protocolmsg::kBadCertificate) << url;
  }

  // A linked device whose server now shows such a certificate: the pass
  // names the certificate instead of calling the server unreachable.
  testing::StubServer plain([](Request& q, Response& r) {
    if (q.path == "/api/login") r.headers.emplace_back("Set-Cookie", "brovik_session=tok");
    r.body = "{}";
  });
  ASSERT_TRUE(sy->login(Deadline::in(10s), plain.url(), "kim", "pw-1234").isOk());
  auto cfg = decodeConfig(testing::slurp(dir / "sync.json")).value();
  cfg.server = "https://localhost" + port;
  ASSERT_TRUE(writeAtomic(dir / "sync.json", encodeConfig(cfg)).isOk());
  sy = newSyncer(dir.path, st);
  SyncError e = sy->syncNow(Deadline::in(10s));
  EXPECT_FALSE(isNetErr(e));
  EXPECT_EQ(sy->status().state, SyncState::error);
  EXPECT_EQ(sy->status().message, protocolmsg::kBadCertificate);
}

// An error answer announcing 8 MiB that sends 100 KiB and then nothing: the
// client stops at its limit instead of waiting for the rest.
TEST(SyncClientLimits, AnErrorBodyIsNotReadPastTheLimit) {
  testing::SilentPort listener;
  std::thread peer([&] {
    int fd = ::accept(listener.fd, nullptr, nullptr);
    char buf[4096];
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string head = "HTTP/1.1 500 Oops\r\nContent-Type: application/json\r\nContent-Length: 8388608\r\n\r\n";
    std::string part = head + std::string(100 << 10, '[');
    (void)!::write(fd, part.data(), part.size());
    // Holds the connection open until the client closes it: a client that
    // waited for the rest would run into its deadline.
    while (::read(fd, buf, sizeof buf) > 0) {
    }
    ::close(fd);
  });
  OutRequest o;
  o.url = listener.url() + "/api/data";
  o.deadline = Deadline::in(5s);
  OutResponse r = sendRequest(o);
  EXPECT_TRUE(r.error.isOk()) << r.error.message();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body.size(), o.maxErrorBody);
  peer.join();
}

}  // namespace
}  // namespace brovik
