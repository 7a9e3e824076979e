// Several brovik-server processes on one PostgreSQL database, as behind a
// reverse proxy: conditional writes raced through both, one killed in the
// middle of writes, the login throttle and the sessions shared, the
// database going away and coming back, and the move of a SQLite file's
// accounts into PostgreSQL. The exchange itself runs on both engines in
// server_process_test.cpp.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "tests/server_fixture_linux.h"

namespace brovik {
namespace {

using namespace std::chrono_literals;
using testing::runServerTool;

class PostgresTest : public ServerTest {
 protected:
  void SetUp() override { usePostgres(); }

  // Two processes on the database, with the account alice; the cookie of a
  // login at `a`.
  std::string startTwo(const std::vector<std::string>& options = {}) {
    addUser("alice", "pw-alice-1");
    a = std::make_unique<Server>(target, dir / "a.log");
    b = std::make_unique<Server>(target, dir / "b.log");
    if (!a->start(options) || !b->start(options)) {
      ADD_FAILURE() << "did not start: " << a->log() << b->log();
      return {};
    }
    std::string cookie = a->login("alice", "pw-alice-1");
    EXPECT_FALSE(cookie.empty());
    return cookie;
  }

  std::unique_ptr<Server> a, b;
};

// A write id: 32 lower-case hex digits, made from two numbers.
std::string writeId(int a, int b) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016x%016x", static_cast<unsigned>(a), static_cast<unsigned>(b));
  return buf;
}

// The revisions the server's history gives for `ids` (asked 8 at a time, as
// the protocol allows); ids it does not know are missing from the map.
std::map<std::string, std::string> knownRevisions(const Server& s, const std::string& cookie,
                                                  const std::vector<std::string>& ids) {
  std::map<std::string, std::string> out;
  for (size_t i = 0; i < ids.size(); i += 8) {
    std::string ask;
    for (size_t j = i; j < ids.size() && j < i + 8; ++j) ask += (ask.empty() ? "" : ", ") + ids[j];
    Response r = s.send("GET", "/api/data", "", with(cookie, {{"X-Known-Writes", ask}}));
    EXPECT_EQ(r.status, 200) << r.body;
    std::string known = r.header("X-Known-Writes");
    size_t pos = 0;
    while (pos < known.size()) {
      size_t comma = known.find(',', pos);
      std::string item = known.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
      pos = comma == std::string::npos ? known.size() : comma + 1;
      while (!item.empty() && item.front() == ' ') item.erase(0, 1);
      size_t colon = item.find(':');
      if (colon != std::string::npos) out[item.substr(0, colon)] = item.substr(colon + 1);
    }
  }
  return out;
}

// Twelve clients, half through each process, race with the same If-Match:
// every revision has exactly one winner, and every write acknowledged is in
// the history at its revision. A session made at one process is good at the
// other, and ended there ends it at both.
TEST_F(PostgresTest, TwoInstancesRaceConditionalWrites) {
  const std::string cookie = startTwo();
  ASSERT_FALSE(cookie.empty());
  const Server &a = *this->a, &b = *this->b;
  ASSERT_EQ(b.send("GET", "/api/data", "", with(cookie)).status, 200) << "a session of a, used at b";

  constexpr int kClients = 12, kRounds = 10;
  std::barrier sync(kClients);
  std::vector<std::vector<int>> status(kRounds, std::vector<int>(kClients));
  std::vector<std::vector<std::string>> revs(kRounds, std::vector<std::string>(kClients));
  auto docOf = [](int round, int client) {
    return "{\"round\":" + std::to_string(round) + ",\"client\":" + std::to_string(client) + ",\"pad\":\"" +
           std::string(500 + client * 300, static_cast<char>('a' + client)) + "\"}";
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&, c] {
      const Server& via = c % 2 ? a : b;
      for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        Headers h = with(cookie, {{"If-Match", std::to_string(round)}, {"X-Write-Id", writeId(round, c)}});
        Response r = via.send("PUT", "/api/data", docOf(round, c), h);
        if (r.status == -1) r = via.send("PUT", "/api/data", docOf(round, c), h);  // dropped before accepted
        status[round][c] = r.status;
        revs[round][c] = r.header("X-Rev");
        sync.arrive_and_wait();
      }
    });
  for (auto& t : threads) t.join();

  std::vector<std::string> winners;
  int lastWinner = -1;
  for (int round = 0; round < kRounds; ++round) {
    int n = 0;
    for (int c = 0; c < kClients; ++c) {
      if (status[round][c] == 204) {
        ++n;
        lastWinner = c;
        winners.push_back(writeId(round, c));
        EXPECT_EQ(revs[round][c], std::to_string(round + 1));
      } else {
        EXPECT_EQ(status[round][c], 409) << "round " << round << " client " << c;
        EXPECT_EQ(revs[round][c], std::to_string(round + 1)) << "a conflict names the winner's revision";
      }
    }
    EXPECT_EQ(n, 1) << "round " << round;
  }
  ASSERT_EQ(winners.size(), static_cast<size_t>(kRounds));
  auto known = knownRevisions(b, cookie, winners);
  for (int round = 0; round < kRounds; ++round)
    EXPECT_EQ(known[winners[static_cast<size_t>(round)]], std::to_string(round + 1)) << "round " << round;
  Response r = a.send("GET", "/api/data", "", with(cookie));
  EXPECT_EQ(r.header("X-Rev"), std::to_string(kRounds));
  EXPECT_EQ(r.header("X-History-From"), "1");
  EXPECT_EQ(r.body, docOf(kRounds - 1, lastWinner));

  EXPECT_EQ(b.send("POST", "/api/logout", "{}", with(cookie)).status, 204);
  EXPECT_EQ(a.send("GET", "/api/data", "", with(cookie)).status, 401) << "ended at b, ended at a";
}

// One process is killed (SIGKILL) while both take writes: the other goes on
// taking them, and every write either acknowledged is in the history at its
// own revision, the last one in the document.
TEST_F(PostgresTest, KillingOneInstanceLosesNothingAcknowledged) {
  const std::string cookie = startTwo();
  ASSERT_FALSE(cookie.empty());
  Server &a = *this->a, &b = *this->b;

  std::mutex mu;
  std::map<std::string, long long> acked;  // write id -> revision
  std::string lastDoc;
  long long lastRev = 0;
  std::atomic<bool> aDead{false}, stop{false};
  std::atomic<int> bAfterKill{0};
  auto writer = [&](const Server& via, int who) {
    for (int seq = 0; !stop; ++seq) {
      Response g = via.send("GET", "/api/data", "", with(cookie));
      if (g.status != 200) return;  // the process is gone
      const std::string id = writeId(who, seq);
      const std::string doc = "{\"who\":" + std::to_string(who) + ",\"seq\":" + std::to_string(seq) + ",\"pad\":\"" +
                              std::string(size_t{200} << (seq % 8), 'p') + "\"}";
      Response w = via.send("PUT", "/api/data", doc,
                            with(cookie, {{"If-Match", g.header("X-Rev")}, {"X-Write-Id", id}}));
      if (w.status == 409) continue;
      if (w.status != 204) return;
      std::lock_guard lock(mu);
      const long long rev = std::stoll(w.header("X-Rev"));
      acked[id] = rev;
      if (rev > lastRev) {
        lastRev = rev;
        lastDoc = doc;
      }
      if (who == 2 && aDead) ++bAfterKill;
    }
  };
  std::thread ta(writer, std::cref(a), 1), tb(writer, std::cref(b), 2);
  std::this_thread::sleep_for(std::chrono::milliseconds(300 + std::random_device()() % 400));
  a.stop(SIGKILL);
  aDead = true;
  ta.join();
  for (int i = 0; i < 400 && bAfterKill < 5; ++i) std::this_thread::sleep_for(10ms);
  stop = true;
  tb.join();
  EXPECT_GE(bAfterKill.load(), 5) << "the other process goes on";

  std::vector<std::string> ids;
  for (const auto& [id, rev] : acked) ids.push_back(id);
  ASSERT_GT(ids.size(), 5u);
  auto known = knownRevisions(b, cookie, ids);
  std::map<long long, int> perRev;
  for (const auto& [id, rev] : acked) {
    EXPECT_EQ(known[id], std::to_string(rev)) << id;
    EXPECT_EQ(++perRev[rev], 1) << "two acknowledged writes at revision " << rev;
  }
  Response r = b.send("GET", "/api/data", "", with(cookie));
  EXPECT_EQ(r.header("X-Rev"), std::to_string(lastRev));
  EXPECT_EQ(r.body, lastDoc);
}

// Failures counted at either process lock the account at both; a success
// at one starts the count over at both.
TEST_F(PostgresTest, ThrottleHoldsAcrossInstances) {
  ASSERT_FALSE(startTwo({"-login-delay", "1s"}).empty());
  addUser("bob", "pw-bob-1");
  const Server &a = *this->a, &b = *this->b;
  auto login = [](const Server& s, const std::string& user, const std::string& pw) {
    return s.send("POST", "/api/login", R"({"password":")" + pw + R"(","username":")" + user + R"("})").status;
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login(i % 2 ? a : b, "alice", "typo"), 401);
  EXPECT_EQ(login(a, "alice", "pw-alice-1"), 200) << "four typos are free";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login(a, "alice", "typo"), 401);
  EXPECT_EQ(login(b, "alice", "typo"), 401);  // the fifth in a row, at the other process
  EXPECT_EQ(login(a, "alice", "pw-alice-1"), 429);
  EXPECT_EQ(login(b, "alice", "pw-alice-1"), 429);
  EXPECT_EQ(login(b, "bob", "pw-bob-1"), 200) << "other accounts go on";

  int status = 429;
  for (int i = 0; i < 100 && status == 429; ++i) {
    std::this_thread::sleep_for(50ms);
    status = login(b, "alice", "pw-alice-1");
  }
  EXPECT_EQ(status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login(a, "alice", "typo"), 401) << "the success at b cleared the count";
}

// The database password in the command line is not left for other users
// of the machine to read there, in either form a URL gives it.
TEST_F(PostgresTest, DatabasePasswordLeavesTheCommandLine) {
  addUser("alice", "pw-alice-1");
  const std::string inUser = "postgresql://brovik:Pw-In-User@" + target.substr(target.find(":///") + 3);
  for (const std::string& url : {inUser + "&sslmode=disable", target + "&password=Pw-In-Query&sslmode=disable"}) {
    SCOPED_TRACE(url);
    Server s(url, logFile);
    ASSERT_TRUE(s.start()) << s.log();
    std::FILE* f = std::fopen(("/proc/" + std::to_string(s.pid()) + "/cmdline").c_str(), "rb");
    ASSERT_TRUE(f);
    std::string cmdline;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) cmdline.append(buf, n);
    std::fclose(f);
    EXPECT_EQ(cmdline.find("Pw-In-"), std::string::npos) << cmdline;
    EXPECT_NE(cmdline.find("sslmode=disable"), std::string::npos) << cmdline;
    EXPECT_FALSE(s.login("alice", "pw-alice-1").empty());
  }
}

// The database stops under a serving process: requests are refused with an
// error answer (the process lives on), and once it is back the next request
// is served on a new connection.
TEST_F(PostgresTest, DatabaseGoingAwayAndComingBack) {
  addUser("alice", "pw-alice-1");
  Server s(target, logFile);
  ASSERT_TRUE(s.start());
  const std::string cookie = s.login("alice", "pw-alice-1");
  ASSERT_EQ(s.send("PUT", "/api/data", "{\"n\":1}", with(cookie, {{"If-Match", "0"}})).status, 204);

  pg.stop();
  for (int i = 0; i < 3; ++i) {
    Response r = s.send("GET", "/api/data", "", with(cookie));
    EXPECT_EQ(r.status, 500) << i;
    EXPECT_EQ(r.body.rfind("{\"error\":\"", 0), 0u) << r.body;
  }
  EXPECT_EQ(s.send("PUT", "/api/data", "{\"n\":2}", with(cookie, {{"If-Match", "1"}})).status, 500);
  EXPECT_NE(s.log().find("database"), std::string::npos) << s.log();

  std::string why;
  bool absent = false;
  ASSERT_TRUE(pg.start(dir / "pg", why, absent)) << why;
  Response r = s.send("GET", "/api/data", "", with(cookie));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"n\":1}");
  EXPECT_EQ(s.send("PUT", "/api/data", "{\"n\":2}", with(cookie, {{"If-Match", "1"}})).status, 204);
}

// A SQLite file's accounts move into PostgreSQL whole: the devices stay
// logged in and see the same document, revision, identity and history.
TEST_F(PostgresTest, MigrateFromSqlite) {
  std::string err;
  ASSERT_EQ(runServerTool({"adduser", "alice", "-db", db.string()}, "pw-alice-1\n", &err), 0) << err;
  ASSERT_EQ(runServerTool({"adduser", "bob", "-db", db.string()}, "pw-bob-1\n", &err), 0) << err;
  std::string cookie, docId;
  {
    Server old(db);
    ASSERT_TRUE(old.start());
    cookie = old.login("alice", "pw-alice-1");
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(old.send("PUT", "/api/data", "{\"n\": " + std::to_string(i) + "}",
                         with(cookie, {{"If-Match", std::to_string(i)}, {"X-Write-Id", writeId(7, i)}}))
                    .status,
                204);
    docId = old.send("GET", "/api/data", "", with(cookie)).header("X-Doc-Id");
    ASSERT_EQ(docId.size(), 32u);
  }

  EXPECT_EQ(runServerTool({"migrate", "-from", db.string(), "-to", target}, "", &err), 0) << err;
  EXPECT_NE(err.find("copied 2 accounts"), std::string::npos) << err;

  Server s(target, logFile);
  ASSERT_TRUE(s.start());
  Response r = s.send("GET", "/api/data", "",
                      with(cookie, {{"X-Known-Writes", writeId(7, 0) + ", " + writeId(7, 1) + ", " + writeId(7, 2)}}));
  ASSERT_EQ(r.status, 200) << "the session came along: " << r.body;
  EXPECT_EQ(r.body, "{\"n\": 2}");
  EXPECT_EQ(r.header("X-Rev"), "3");
  EXPECT_EQ(r.header("X-Doc-Id"), docId);
  EXPECT_EQ(r.header("X-Write-Id"), writeId(7, 2));
  EXPECT_EQ(r.header("X-History-From"), "1");
  EXPECT_EQ(r.header("X-Known-Writes"), writeId(7, 0) + ":1, " + writeId(7, 1) + ":2, " + writeId(7, 2) + ":3");
  EXPECT_EQ(s.send("PUT", "/api/data", "{}", with(cookie, {{"If-Match", "3"}})).status, 204);
  const std::string bob = s.login("bob", "pw-bob-1");
  ASSERT_FALSE(bob.empty());
  EXPECT_EQ(s.send("GET", "/api/data", "", with(bob)).header("X-Rev"), "0");
  EXPECT_TRUE(s.login("bob", "pw-alice-1").empty());

  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit;
    const char* says;
  } cases[] = {
      {"again, into accounts", {"migrate", "-from", db.string(), "-to", target}, 1, "accounts already"},
      {"no such file", {"migrate", "-from", (dir / "none.db").string(), "-to", target}, 1, "no database file"},
      {"into a file", {"migrate", "-from", db.string(), "-to", (dir / "other.db").string()}, 2, "postgres://"},
      {"without -to", {"migrate", "-from", db.string()}, 2, "-to"},
      {"unreachable", {"migrate", "-from", db.string(), "-to", "postgresql:///x?host=" + (dir / "none").string()},
       1, "connect"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runServerTool(c.args, "", &err), c.exit) << c.what << ": " << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << c.what << ": " << err;
  }
  EXPECT_EQ(s.send("GET", "/api/data", "", with(cookie)).header("X-Rev"), "4") << "a refused copy changed nothing";
}

}  // namespace
}  // namespace brovik
