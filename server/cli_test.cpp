// brovik-server's command line: the parsers of its options on their own;
// then the real program's account commands with their exit codes and
// messages, and `serve` starting, ending on SIGTERM, warning about plain HTTP
// on a public address and refusing a port that is taken.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/cli.h"
#include "server/db.h"
#include "server/names.h"
#include "tests/server_fixture_linux.h"

namespace brovik::server {
namespace {

TEST(ServerCli, Parsers) {
  EXPECT_EQ(parseDuration("90d"), 90LL * 24 * 60 * 60 * 1000);
  EXPECT_EQ(parseDuration("250ms"), 250);
  EXPECT_EQ(parseDuration("2h"), 2LL * 60 * 60 * 1000);
  for (const char* bad : {"", "d", "5", "5x", "-1s", "1.5s"}) EXPECT_EQ(parseDuration(bad), std::nullopt) << bad;

  struct HostCase {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  for (const HostCase& c : std::vector<HostCase>{{"127.0.0.1:8080", true, "127.0.0.1", 8080},
                                                 {"[::1]:0", true, "::1", 0},
                                                 {"sync.example.net:443", true, "sync.example.net", 443},
                                                 {"::1:80", false, "", 0},
                                                 {"127.0.0.1", false, "", 0},
                                                 {":80", false, "", 0},
                                                 {"1.2.3.4:65536", false, "", 0},
                                                 {"1.2.3.4:8o", false, "", 0}}) {
    std::string host;
    int port = -1;
    EXPECT_EQ(splitHostPort(c.text, host, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }

  for (const char* priv : {"127.0.0.1", "127.8.9.1", "localhost", "::1", "10.1.2.3", "172.16.0.1", "172.31.255.255",
                           "192.168.1.10", "fd12::1"})
    EXPECT_TRUE(isPrivateAddress(priv)) << priv;
  for (const char* pub : {"0.0.0.0", "::", "172.32.0.1", "172.15.0.1", "192.169.0.1", "8.8.8.8", "169.254.1.1",
                          "fe80::1", "sync.example.net"})
    EXPECT_FALSE(isPrivateAddress(pub)) << pub;

  for (const char* loop : {"127.0.0.1", "127.1.2.3", "::1", "::ffff:127.0.0.1", "::FFFF:127.0.0.2"})
    EXPECT_TRUE(isLoopback(loop)) << loop;
  for (const char* other : {"10.0.0.1", "::ffff:10.0.0.1", "::2", "128.0.0.1", ""})
    EXPECT_FALSE(isLoopback(other)) << other;

  // The throttle's client address: the proxy's header only from a proxy
  // (loopback or named); anyone else's header is their own claim.
  struct Peer {
    const char* remote;
    const char* realIp;  // nullptr: no header
    const char* address;
  } peers[] = {
      {"203.0.113.7", "198.51.100.1", "203.0.113.7"},  // not a proxy: the header is ignored
      {"127.0.0.1", "198.51.100.1", "198.51.100.1"},
      {"127.0.0.1", nullptr, ""},  // a proxy without the header: no address
      {"10.0.0.2", "198.51.100.1", "198.51.100.1"},
      {"::ffff:10.0.0.2", "198.51.100.1", "198.51.100.1"},
      {"10.0.0.2", nullptr, ""},
      {"10.0.0.3", "198.51.100.1", "10.0.0.3"},
      {"10.0.0.2", "1.2.3.4, 198.51.100.1 ", "198.51.100.1"},  // the entry the proxy appended
  };
  for (const auto& p : peers) {
    Request req;
    req.remote = p.remote;
    if (p.realIp) req.headers.emplace_back("X-Forwarded-For", p.realIp);
    EXPECT_EQ(clientAddress(req, "X-Forwarded-For", {"10.0.0.2"}), p.address) << p.remote;
  }

  EXPECT_EQ(normalizeName("  Alice\t"), "alice");
  EXPECT_EQ(nameProblem(""), "the name is empty");
  EXPECT_NE(nameProblem("a b"), "");
  EXPECT_NE(nameProblem(std::string(65, 'a')), "");
  EXPECT_EQ(nameProblem("김철수"), "");
}

}  // namespace
}  // namespace brovik::server

namespace brovik {
namespace {

namespace fs = std::filesystem;
using testing::runServerTool;

TEST_P(EngineTest, AccountCommands) {
  std::string err;
  addUser("Alice ", "pw-alice-1");  // stored trimmed, in lower case
  EXPECT_EQ(runServerTool({"adduser", "alice", "-db", target}, "x\n", &err), 1);
  EXPECT_NE(err.find("exists"), std::string::npos) << err;
  EXPECT_EQ(runServerTool({"adduser", "bob", "-db", target}, "", &err), 1) << "no password on stdin";
  EXPECT_EQ(runServerTool({"adduser", "bob", "-db", target}, "\n", &err), 1) << "empty password";
  EXPECT_EQ(runServerTool({"adduser", "b ob", "-db", target}, "pw\n", &err), 2);
  EXPECT_EQ(runServerTool({"adduser", "bob"}, "pw\n", &err), 2) << "no -db";
  EXPECT_EQ(runServerTool({"passwd", "nobody", "-db", target}, "pw\n", &err), 1);
  EXPECT_EQ(runServerTool({"deluser", "nobody", "-db", target}, "", &err), 1);
  EXPECT_EQ(runServerTool({"frobnicate", "-db", target}, "", &err), 2);
  if (GetParam() == "sqlite") {
    EXPECT_EQ(fs::status(db).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }

  Server s(target, logFile);
  ASSERT_TRUE(s.start());
  std::string cookie = s.login("alice", "pw-alice-1");
  ASSERT_FALSE(cookie.empty());
  ASSERT_EQ(s.send("GET", "/api/data", "", with(cookie)).status, 200);

  // A new password ends every session at once, also while serving.
  ASSERT_EQ(runServerTool({"passwd", "alice", "-db", target}, "pw-alice-2\n", &err), 0) << err;
  EXPECT_EQ(s.send("GET", "/api/data", "", with(cookie)).status, 401);
  EXPECT_TRUE(s.login("alice", "pw-alice-1").empty());
  cookie = s.login("alice", "pw-alice-2");
  ASSERT_FALSE(cookie.empty());
  ASSERT_EQ(s.send("PUT", "/api/data", "{\"n\":1}", with(cookie, {{"If-Match", "0"}})).status, 204);

  err.clear();
  std::string listed;
  {
    // `users` lists on standard output; read it through a file.
    fs::path out = dir / "users.txt";
    std::string cmd = std::string(BROVIK_SERVER_PROGRAM) + " users -db '" + target + "' > " + out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    listed = ss.str();
  }
  EXPECT_EQ(listed.rfind("alice\trev 1\t7 bytes\tsince ", 0), 0u) << listed;

  ASSERT_EQ(runServerTool({"deluser", "alice", "-db", target}, "", &err), 0) << err;
  EXPECT_EQ(s.send("GET", "/api/data", "", with(cookie)).status, 401);
  EXPECT_TRUE(s.login("alice", "pw-alice-2").empty());
}

TEST_F(ServerTest, StopsOnSigtermAndWarnsAboutPlainPublicHttp) {
  addUser("alice", "pw-alice-1");
  Server s(db);
  ASSERT_TRUE(s.start());
  ASSERT_FALSE(s.login("alice", "pw-alice-1").empty());
  ::kill(s.pid(), SIGTERM);
  EXPECT_EQ(s.wait(), 0);
  EXPECT_NE(s.log().find("stopped"), std::string::npos);
  EXPECT_EQ(s.log().find("WARNING"), std::string::npos) << "loopback is fine";
  EXPECT_NE(s.log().find(" 127.0.0.1 POST /api/login 200 "), std::string::npos) << s.log();

  // Started again at the port it had, as a service is.
  Server again(db);
  ASSERT_TRUE(again.start({"-listen", "127.0.0.1:" + std::to_string(s.port())}));
  EXPECT_EQ(again.port(), s.port());
  EXPECT_FALSE(again.login("alice", "pw-alice-1").empty());
  // Loopback without a proxy header counts per account only: guesses at
  // other names from this machine do not lock alice out.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(again.login("nobody" + std::to_string(i), "guess").empty());
  EXPECT_FALSE(again.login("alice", "pw-alice-1").empty());
  // The port is taken now: a second server says so and ends.
  std::string err;
  EXPECT_EQ(runServerTool({"serve", "-listen", "127.0.0.1:" + std::to_string(s.port()), "-db", db.string()}, "", &err), 1);
  EXPECT_NE(err.find(std::to_string(s.port())), std::string::npos) << err;
  std::string cookie = again.login("alice", "pw-alice-1");
  ASSERT_EQ(again.send("PUT", "/api/data", "{\"kept\":1}", with(cookie, {{"If-Match", "0"}})).status, 204);
  again.stop(SIGTERM);
  // After the stop the database file alone holds everything (a plain copy
  // is a complete backup): the write-ahead log was folded in.
  fs::copy_file(db, dir / "copy.db");
  auto copy = server::Db::open((dir / "copy.db").string());
  ASSERT_TRUE(copy.isOk()) << copy.message();
  auto users = (*copy)->users();
  ASSERT_TRUE(users.isOk());
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].rev, 1);

  // Listening on every interface without TLS: a warning before serving.
  Server all(db);
  ASSERT_TRUE(all.start({"-listen", "0.0.0.0:0"}));
  all.stop(SIGTERM);
  EXPECT_NE(all.log().find("WARNING: plain HTTP on 0.0.0.0"), std::string::npos) << all.log();
}

}  // namespace
}  // namespace brovik
