// Passwords, tokens and the throttle's schedule on their own; then logins and
// sessions through the real brovik-server: sessions that run out unless
// used, the throttle on failed logins, and requests without a live session
// refused from their head alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/auth.h"
#include "tests/raw_connection.h"
#include "tests/server_fixture_linux.h"

namespace brovik::server {
namespace {

TEST(ServerAuth, PasswordHashes) {
  ASSERT_TRUE(initCrypto().isOk());
  auto a = hashPassword("hunter2 비밀");
  auto b = hashPassword("hunter2 비밀");
  ASSERT_TRUE(a.isOk() && b.isOk());
  EXPECT_EQ(a->rfind("$argon2id$", 0), 0u) << *a;
  EXPECT_NE(*a, *b) << "salted";
  EXPECT_TRUE(verifyPassword("hunter2 비밀", *a));
  EXPECT_FALSE(verifyPassword("hunter2 비밀 ", *a));
  EXPECT_FALSE(verifyPassword("", *a));
  EXPECT_FALSE(verifyPassword("hunter2 비밀", ""));
  EXPECT_FALSE(verifyPassword("hunter2 비밀", a->substr(0, a->size() - 2)));

  std::string t1 = newToken(), t2 = newToken();
  EXPECT_TRUE(wellFormedToken(t1));
  EXPECT_NE(t1, t2);
  EXPECT_EQ(tokenHash(t1).size(), 32u);
  EXPECT_FALSE(wellFormedToken(t1.substr(1)));
  EXPECT_FALSE(wellFormedToken(t1.substr(1) + "="));
}

TEST(ServerAuth, ThrottleSchedule) {
  Throttle t({5, 1000, 8000});
  const int64_t now = 1'000'000;
  // Four failures are free; the fifth locks for the base; each further one
  // doubles it, up to the cap.
  std::vector<int64_t> waits;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(t.failure("k", now).isOk());
    waits.push_back(*t.waitMs("k", now));
  }
  EXPECT_EQ(waits, (std::vector<int64_t>{0, 0, 0, 0, 1000, 2000, 4000, 8000, 8000, 8000}));
  EXPECT_EQ(*t.waitMs("k", now + 7999), 1);
  EXPECT_EQ(*t.waitMs("k", now + 8000), 0);
  EXPECT_EQ(*t.waitMs("other", now), 0);
  ASSERT_TRUE(t.success("k").isOk());
  ASSERT_TRUE(t.failure("k", now).isOk());
  EXPECT_EQ(*t.waitMs("k", now), 0) << "a success starts the count over";
}

}  // namespace
}  // namespace brovik::server

namespace brovik {
namespace {

using namespace std::chrono_literals;

TEST_F(ServerTest, SessionsExpireUnlessUsed) {
  addUser("alice", "pw-alice-1");
  Server s(db);
  ASSERT_TRUE(s.start({"-session-ttl", "1s"}));
  std::string idle = s.login("alice", "pw-alice-1");
  std::string busy = s.login("alice", "pw-alice-1");
  ASSERT_FALSE(idle.empty());
  // The busy session is used every 250 ms and so slides on; the idle one
  // runs out after its second.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(250ms);
    ASSERT_EQ(s.send("GET", "/api/data", "", with(busy)).status, 200) << i;
  }
  Response r = s.send("GET", "/api/data", "", with(idle));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"다시 로그인해 주세요.\"}");
  EXPECT_EQ(s.send("PUT", "/api/data", "{}", with(idle, {{"If-Match", "0"}})).status, 401);
}

// After five failures in a row an account is locked for a while (the right
// password too is refused then, without being checked); once the delay has
// passed the right password logs in.
TEST_F(ServerTest, LoginThrottle) {
  addUser("alice", "pw-alice-1");
  addUser("bob", "pw-bob-1");
  Server s(db);
  ASSERT_TRUE(s.start({"-login-delay", "400ms", "-real-ip-header", "X-Real-IP"}));
  auto login = [&](const std::string& user, const std::string& pw, const std::string& ip) {
    return s.send("POST", "/api/login", R"({"password":")" + pw + R"(","username":")" + user + R"("})",
                  {{"X-Brovik", "1"}, {"X-Real-IP", ip}});
  };
  // Typos cost nothing: four failures, then success, then four again.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("alice", "typo", "10.0.0.1").status, 401);
  EXPECT_EQ(login("alice", "pw-alice-1", "10.0.0.1").status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("alice", "typo", "10.0.0.2").status, 401);
  EXPECT_EQ(login("alice", "typo", "10.0.0.3").status, 401);  // the fifth in a row for the account
  Response r = login("alice", "pw-alice-1", "10.0.0.4");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header("Retry-After"), "1");
  EXPECT_NE(r.body.find("로그인 시도가 너무 많아요."), std::string::npos) << r.body;
  EXPECT_EQ(login("bob", "pw-bob-1", "10.0.0.4").status, 200) << "other accounts go on";

  auto waitUntilAccepted = [&](const std::string& user, const std::string& pw, const std::string& ip) {
    for (int i = 0; i < 100; ++i) {
      Response a = login(user, pw, ip);
      if (a.status != 429) return a.status;
      std::this_thread::sleep_for(50ms);
    }
    return 429;
  };
  EXPECT_EQ(waitUntilAccepted("alice", "pw-alice-1", "10.0.0.4"), 200);

  // A burst of parallel guesses is checked one after another: the throttle
  // sees each failure before the next guess (without that, all twenty would
  // be checked before the first failure was counted).
  addUser("carol", "pw-carol-1");
  std::vector<std::thread> burst;
  std::atomic<int> refused{0}, checked{0};
  for (int i = 0; i < 20; ++i)
    burst.emplace_back([&, i] {
      Response a = login("carol", "guess" + std::to_string(i), "10.1.0." + std::to_string(i));
      // A connection the loaded machine dropped before it was accepted is
      // sent again; that says nothing about the throttle.
      for (int retry = 0; retry < 3 && a.status == -1; ++retry)
        a = login("carol", "guess" + std::to_string(i), "10.1.0." + std::to_string(i));
      int st = a.status;
      (st == 401 ? checked : refused) += 1;
      // 503: one of more logins than the server checks at once, refused too.
      EXPECT_TRUE(st == 401 || st == 429 || st == 503) << st << " " << a.body;
    });
  for (auto& t : burst) t.join();
  EXPECT_LE(checked.load(), 7);
  EXPECT_GE(refused.load(), 13);

  // Per address: one address guessing at many names is locked for all of
  // them, while other addresses go on.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("user" + std::to_string(i), "guess", "10.9.9.9").status, 401);
  EXPECT_EQ(login("bob", "pw-bob-1", "10.9.9.9").status, 429);
  EXPECT_EQ(login("bob", "pw-bob-1", "10.0.0.5").status, 200);
  EXPECT_EQ(waitUntilAccepted("bob", "pw-bob-1", "10.9.9.9"), 200);
}

// Three document reads of the logged-in client, each answered within 2 s.
void expectReadsServed(Server& s, const std::string& cookie) {
  for (int round = 0; round < 3; ++round) {
    ClientRequest r;
    r.host = "127.0.0.1";
    r.port = s.port();
    r.path = "/api/data";
    r.headers = with(cookie);
    r.timeout = 2s;
    auto res = httpExchange(r);
    ASSERT_TRUE(res.isOk()) << "round " << round << ": " << res.message();
    EXPECT_EQ(res->status, 200);
  }
}

// Slow bodies without a live session take nothing from a logged-in client:
// each is refused from its head alone, before its body is sent.
TEST_F(ServerTest, SlowBodiesWithoutASessionDoNotDelayTheLoggedIn) {
  addUser("alice", "pw-alice-1");
  Server s(db);
  ASSERT_TRUE(s.start());
  const std::string cookie = s.login("alice", "pw-alice-1");
  ASSERT_FALSE(cookie.empty());
  // No cookie, a cookie of the wrong form, and forged ones of the right form
  // (one that was never issued, one that was ended by a logout).
  const std::string ended = s.login("alice", "pw-alice-1");
  ASSERT_FALSE(ended.empty());
  ClientRequest out;
  out.method = "POST";
  out.host = "127.0.0.1";
  out.port = s.port();
  out.path = "/api/logout";
  out.headers = with(ended);
  auto loggedOut = httpExchange(out);
  ASSERT_TRUE(loggedOut.isOk() && loggedOut->status == 204);
  const std::string cookies[] = {"", "Cookie: brovik_session=short\r\n", "Cookie: brovik_session=" + server::newToken() + "\r\n",
                                 "Cookie: " + ended + "\r\n"};
  std::vector<std::unique_ptr<testing::RawConnection>> slow;
  for (int i = 0; i < 40; ++i) {
    auto c = std::make_unique<testing::RawConnection>();
    ASSERT_TRUE(c->connect(s.port()));
    const std::string head = "PUT /api/data HTTP/1.1\r\nHost: x\r\nX-Brovik: 1\r\nIf-Match: 1\r\n" + cookies[i % 4] +
                             "Content-Length: 1000000\r\n\r\n{";
    ASSERT_TRUE(c->send(head));
    slow.push_back(std::move(c));
  }
  // One byte of each million has been sent: an answer now was decided on
  // the head (a server that read the body would wait for the rest).
  for (size_t i = 0; i < slow.size(); ++i) {
    std::string got;
    slow[i]->readUntil(got, "\r\n\r\n", 10s);
    EXPECT_EQ(got.rfind("HTTP/1.1 401 ", 0), 0u) << "body " << i << ": " << got.substr(0, 80);
  }
  expectReadsServed(s, cookie);
}

// A logged-in client's upload in progress is not pushed out by bodies that
// anyone may send, trickled in on more connections than the server keeps:
// a login's, a logout's, one to an unknown address.
TEST_F(ServerTest, TrickledBodiesDoNotDisplaceALoggedInUpload) {
  addUser("alice", "pw-alice-1");
  Server s(db);
  ASSERT_TRUE(s.start());
  const std::string cookie = s.login("alice", "pw-alice-1");
  ASSERT_FALSE(cookie.empty());
  const std::string doc = R"({"a":")" + std::string(200000, 'x') + R"("})";
  testing::RawConnection upload;
  ASSERT_TRUE(upload.connect(s.port()));
  ASSERT_TRUE(upload.send("PUT /api/data HTTP/1.1\r\nHost: x\r\nX-Brovik: 1\r\nIf-Match: 0\r\nCookie: " + cookie +
                          "\r\nContent-Length: " + std::to_string(doc.size()) + "\r\n\r\n" + doc.substr(0, 1000)));
  // Answered after the upload's head was read (one I/O thread reads both).
  ASSERT_EQ(s.send("GET", "/api/data", "", with(cookie)).status, 200);
  const std::string heads[] = {"POST /api/login", "POST /api/logout", "POST /elsewhere"};
  std::vector<std::unique_ptr<testing::RawConnection>> trickles;
  for (int i = 0; i < 60; ++i) {
    auto c = std::make_unique<testing::RawConnection>();
    ASSERT_TRUE(c->connect(s.port()));
    ASSERT_TRUE(c->send(heads[i % 3] + " HTTP/1.1\r\nHost: x\r\nX-Brovik: 1\r\nContent-Length: 60000\r\n\r\n{"));
    trickles.push_back(std::move(c));
    // Its head read, so it waits for its body (heads waited for go first).
    ASSERT_EQ(s.send("GET", "/api/data", "", with(cookie)).status, 200);
  }
  ASSERT_TRUE(upload.send(doc.substr(1000)));
  std::string got;
  upload.readUntil(got, "\r\n\r\n", 10s);
  EXPECT_EQ(got.rfind("HTTP/1.1 204 ", 0), 0u) << got.substr(0, 80);
}

// A flood of logins (from as many addresses, or through a proxy that names
// none, so no address is locked out) is not served before the logged-in:
// the logins beyond the few being checked are refused at once, and a
// document read still gets its answer.
TEST_F(ServerTest, LoginFloodLeavesTheLoggedInServed) {
  addUser("alice", "pw-alice-1");
  Server s(db);
  ASSERT_TRUE(s.start());
  const std::string cookie = s.login("alice", "pw-alice-1");
  ASSERT_FALSE(cookie.empty());
  std::vector<std::unique_ptr<testing::RawConnection>> flood;
  for (int i = 0; i < 120; ++i) {
    const std::string body = R"({"password":"guess","username":"nobody)" + std::to_string(i) + R"("})";
    auto c = std::make_unique<testing::RawConnection>();
    ASSERT_TRUE(c->connect(s.port()));
    ASSERT_TRUE(c->send("POST /api/login HTTP/1.1\r\nHost: x\r\nX-Brovik: 1\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
    flood.push_back(std::move(c));
  }
  expectReadsServed(s, cookie);
  int busy = 0;
  for (auto& c : flood) {
    std::string got;
    c->readUntil(got, "\r\n\r\n", 20s);
    if (got.rfind("HTTP/1.1 503 ", 0) == 0) {
      ++busy;
      EXPECT_NE(got.find("Retry-After: 1\r\n"), std::string::npos) << got;
    } else if (!got.empty()) {
      EXPECT_EQ(got.rfind("HTTP/1.1 401 ", 0), 0u) << got.substr(0, 80);
    }
  }
  EXPECT_GT(busy, 0);
}

}  // namespace
}  // namespace brovik
