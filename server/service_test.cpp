// The service without a socket, on SQLite and on PostgreSQL: sliding session
// expiry under a moved clock, accounts gone mid-session, write ids and
// conditional reads; the upgrade of an old database file, and the session
// cookie among others. Password hashes and
// the throttle are tested in auth_test.cpp, the command line's parsers in
// cli_test.cpp.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <utility>

#include <sqlite3.h>

#include "server/auth.h"
#include "server/cli.h"
#include "server/db.h"
#include "server/service.h"
#include "tests/server_fixture_linux.h"
#include "tests/temp_dir.h"

namespace brovik::server {
namespace {

namespace fs = std::filesystem;

class ServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(initCrypto().isOk());
    std::string target = path.string();
    if (GetParam() == "postgres") {
      startTestPostgres(pg, dir / "pg", target);
      if (target.empty()) return;
    }
    auto opened = Db::open(target);
    ASSERT_TRUE(opened.isOk()) << opened.message();
    db = std::move(*opened);
    auto h = hashPassword("pw");
    ASSERT_TRUE(db->addUser("alice", *h, 0).isOk());
  }
  void TearDown() override { db.reset(); }
  Response call(Service& svc, const std::string& method, const std::string& path, const std::string& cookie,
                const std::string& body = "", const std::string& ifMatch = "",
                std::vector<std::pair<std::string, std::string>> extra = {}) {
    Request r;
    r.method = method;
    r.path = path;
    r.headers = {{"X-Brovik", "1"}};
    if (!cookie.empty()) r.headers.emplace_back("Cookie", cookie);
    if (!ifMatch.empty()) r.headers.emplace_back("If-Match", ifMatch);
    for (auto& h : extra) r.headers.push_back(std::move(h));
    r.body = body;
    Response res;
    Exchange ex;
    svc.handle(r, res, ex);
    return res;
  }
  testing::TempDir dir{"brovik-service-"};
  fs::path path = dir / "sync.db";
  testing::PostgresServer pg;
  std::unique_ptr<Db> db;
};

INSTANTIATE_TEST_SUITE_P(Engines, ServiceTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST_P(ServiceTest, SessionsSlideAndExpire) {
  const int64_t day = 24LL * 60 * 60 * 1000, ttl = 90 * day;
  int64_t now = 1'700'000'000'000;
  Service svc(*db, ServiceConfig{}, [&] { return now; });
  Response r = call(svc, "POST", "/api/login", "", R"({"password":"pw","username":"alice"})");
  ASSERT_EQ(r.status, 200);
  std::string cookie = r.header("Set-Cookie");
  EXPECT_NE(cookie.find("Max-Age=7776000"), std::string::npos);
  cookie = cookie.substr(0, cookie.find(';'));

  now += ttl - 1;  // just before running out: still good, and extended
  EXPECT_EQ(call(svc, "GET", "/api/data", cookie).status, 200);
  now += ttl - 1;  // long after the first expiry, but within the extended one
  EXPECT_EQ(call(svc, "GET", "/api/data", cookie).status, 200);
  // A document write's body is read only for a live session.
  Request put;
  put.method = "PUT";
  put.path = "/api/data";
  put.headers = {{"X-Brovik", "1"}, {"Cookie", cookie}};
  Response head;
  EXPECT_TRUE(svc.admitsBody(put, head));
  now += ttl;
  EXPECT_FALSE(svc.admitsBody(put, head));
  EXPECT_EQ(head.status, 401);
  EXPECT_EQ(call(svc, "GET", "/api/data", cookie).status, 401);
  now -= ttl;  // the clock going back does not revive an ended session
  EXPECT_EQ(call(svc, "GET", "/api/data", cookie).status, 401);
}

TEST_P(ServiceTest, AccountGoneMidSession) {
  Service svc(*db, ServiceConfig{});
  Response r = call(svc, "POST", "/api/login", "", R"({"password":"pw","username":"alice"})");
  std::string cookie = r.header("Set-Cookie").substr(0, r.header("Set-Cookie").find(';'));
  ASSERT_TRUE(db->deleteUser("alice").isOk());
  EXPECT_EQ(call(svc, "GET", "/api/data", cookie).status, 401);
  EXPECT_EQ(call(svc, "PUT", "/api/data", cookie, "{}", "0").status, 401);
}

// Names no account can have are refused like a wrong password on either
// engine, not answered as a failure of the database.
TEST_P(ServiceTest, LoginNamesNoAccountHas) {
  Service svc(*db, ServiceConfig{});
  for (const std::string& name : {std::string("alice\\u0000"), std::string("\\u0000"), std::string(65, 'a'),
                                  std::string("\xff\xfe"), std::string("\\ud800")}) {
    Response r = call(svc, "POST", "/api/login", "", R"({"password":"pw","username":")" + name + R"("})");
    EXPECT_EQ(r.status, 401) << name << ": " << r.body;
  }
  EXPECT_EQ(call(svc, "POST", "/api/login", "", R"({"password":"pw","username":" ALICE "})").status, 200);
}

// The database as it is, but for an administrator's command that runs
// between a login's lookup of the account and its session (while the
// password is checked, which a flood of other logins can draw out).
class ChangingDb final : public Db {
 public:
  ChangingDb(Db& db, std::function<void()> change) : db_(db), change_(std::move(change)) {}
  Result<std::optional<UserRow>> findUser(const std::string& name) override {
    auto r = db_.findUser(name);
    if (change_) std::exchange(change_, nullptr)();
    return r;
  }
  Status addUser(const std::string& n, const std::string& h, int64_t now) override { return db_.addUser(n, h, now); }
  Status setPassword(const std::string& n, const std::string& h) override { return db_.setPassword(n, h); }
  Status deleteUser(const std::string& n) override { return db_.deleteUser(n); }
  Result<std::vector<UserInfo>> users() override { return db_.users(); }
  Status renameUser(const std::string& f, const std::string& t) override { return db_.renameUser(f, t); }
  Result<bool> addSession(std::string_view t, int64_t id, const std::string& h, int64_t e) override {
    return db_.addSession(t, id, h, e);
  }
  Result<std::optional<SessionRow>> findSession(std::string_view t) override { return db_.findSession(t); }
  Status setSessionExpiry(std::string_view t, int64_t e) override { return db_.setSessionExpiry(t, e); }
  Status deleteSession(std::string_view t) override { return db_.deleteSession(t); }
  Status deleteExpiredSessions(int64_t now) override { return db_.deleteExpiredSessions(now); }
  Status checkpoint() override { return db_.checkpoint(); }
  Result<std::optional<Document>> readDocument(int64_t id, const std::vector<std::string>& ask, bool text) override {
    return db_.readDocument(id, ask, text);
  }
  Result<PutOutcome> putDocument(int64_t id, int64_t rev, std::string_view text, std::string_view wid) override {
    return db_.putDocument(id, rev, text, wid);
  }
  std::unique_ptr<LoginThrottle> makeThrottle(LoginThrottle::Config c) override { return db_.makeThrottle(c); }

 private:
  Db& db_;
  std::function<void()> change_;
};

// A login whose password was right when it was looked up gets no session
// once the password changed or the account went: not one that outlives the
// change, nor one in the account made next (a SQLite file gives it the
// removed account's id).
TEST_P(ServiceTest, NoSessionFromAPasswordThatChangedDuringTheLogin) {
  ASSERT_TRUE(db->addUser("bob", *hashPassword("bob's"), 0).isOk());
  const std::string newHash = *hashPassword("new");
  const struct {
    const char* what;
    std::function<void()> change;
  } cases[] = {
      {"passwd", [&] { ASSERT_TRUE(db->setPassword("alice", newHash).isOk()); }},
      {"deluser, adduser",
       [&] {
         ASSERT_TRUE(db->deleteUser("alice").isOk());
         ASSERT_TRUE(db->addUser("carol", newHash, 0).isOk());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ChangingDb changing(*db, c.change);
    Service svc(changing, ServiceConfig{});
    Response r = call(svc, "POST", "/api/login", "", R"({"password":"pw","username":"alice"})");
    EXPECT_EQ(r.status, 401);
    const std::string cookie = r.header("Set-Cookie").substr(0, r.header("Set-Cookie").find(';'));
    if (!cookie.empty()) {
      EXPECT_EQ(call(svc, "GET", "/api/data", cookie).status, 401);
    }
    // Back to alice with her password for the next case.
    (void)db->deleteUser("carol");
    if (!db->findUser("alice")->has_value()) {
      ASSERT_TRUE(db->addUser("alice", *hashPassword("pw"), 0).isOk());
    }
    ASSERT_TRUE(db->setPassword("alice", *hashPassword("pw")).isOk());
  }
}

// An account keeps its newest sessions only: one more than the bound ends
// the one that would expire first, on either engine; another account's stay.
TEST_P(ServiceTest, SessionsPerAccountAreBounded) {
  ASSERT_TRUE(db->addUser("bob", *hashPassword("bob's"), 0).isOk());
  auto alice = db->findUser("alice");
  auto bob = db->findUser("bob");
  ASSERT_TRUE(alice.isOk() && alice->has_value() && bob.isOk() && bob->has_value());
  const auto token = [](const std::string& who, int i) { return who + "-token-" + std::to_string(i); };
  ASSERT_TRUE(*db->addSession(token("bob", 0), (*bob)->id, (*bob)->passwordHash, 5));
  const int n = Db::kMaxSessions + 2;
  // Expiring in an order other than that of their making.
  const auto expires = [](int i) { return 1000 + (i * 37) % 101; };
  for (int i = 0; i < n; ++i) {
    auto added = db->addSession(token("alice", i), (*alice)->id, (*alice)->passwordHash, expires(i));
    ASSERT_TRUE(added.isOk() && *added) << i;
  }
  std::vector<int> ends;
  for (int i = 0; i < n; ++i) ends.push_back(expires(i));
  std::sort(ends.begin(), ends.end());
  int kept = 0;
  for (int i = 0; i < n; ++i) {
    auto found = db->findSession(token("alice", i));
    ASSERT_TRUE(found.isOk());
    kept += found->has_value();
    EXPECT_EQ(found->has_value(), expires(i) > ends[1]) << i;  // the two soonest ended
  }
  EXPECT_EQ(kept, Db::kMaxSessions);
  EXPECT_TRUE(db->findSession(token("bob", 0))->has_value());
}

// Write ids: the device names its write, every answer names the head and the
// account's document identity, a GET tells which writes the history holds,
// and a GET naming the current head is answered 304 without the text.
TEST_P(ServiceTest, WriteIdsHistoryAndConditionalGet) {
  Service svc(*db, ServiceConfig{});
  Response r = call(svc, "POST", "/api/login", "", R"({"password":"pw","username":"alice"})");
  std::string cookie = r.header("Set-Cookie").substr(0, r.header("Set-Cookie").find(';'));
  const std::string w1(32, 'a'), w2(32, 'b'), never(32, 'c');

  Response g0 = call(svc, "GET", "/api/data", cookie);
  ASSERT_EQ(g0.status, 200);
  const std::string docId = g0.header("X-Doc-Id");
  EXPECT_EQ(docId.size(), 32u);
  EXPECT_EQ(g0.header("X-Write-Id"), "") << "a new account's {} has no write";

  Response p1 = call(svc, "PUT", "/api/data", cookie, R"({"a":1})", "0", {{"X-Write-Id", w1}});
  ASSERT_EQ(p1.status, 204);
  EXPECT_EQ(p1.header("X-Write-Id"), w1);
  EXPECT_EQ(p1.header("X-Doc-Id"), docId);
  // Without an id the server names the write itself.
  Response p2 = call(svc, "PUT", "/api/data", cookie, R"({"a":2})", "1");
  ASSERT_EQ(p2.status, 204);
  EXPECT_TRUE(wellFormedWriteId(p2.header("X-Write-Id"))) << p2.header("X-Write-Id");
  EXPECT_EQ(call(svc, "PUT", "/api/data", cookie, R"({"a":3})", "2", {{"X-Write-Id", "XYZ"}}).status, 400);
  ASSERT_EQ(call(svc, "PUT", "/api/data", cookie, R"({"a":3})", "2", {{"X-Write-Id", w2}}).status, 204);

  Response g = call(svc, "GET", "/api/data", cookie, "", "", {{"X-Known-Writes", w1 + ", " + never + ",junk"}});
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(g.header("X-Rev"), "3");
  EXPECT_EQ(g.header("X-Write-Id"), w2);
  EXPECT_EQ(g.header("X-Doc-Id"), docId);
  EXPECT_EQ(g.header("X-Known-Writes"), w1 + ":1");
  EXPECT_EQ(g.header("X-History-From"), "1");

  Response same = call(svc, "GET", "/api/data", cookie, "", "", {{"X-If-Head", w2}});
  EXPECT_EQ(same.status, 304);
  EXPECT_TRUE(same.body.empty() && !same.sharedBody);
  EXPECT_EQ(same.header("X-Rev"), "3");
  Response moved = call(svc, "GET", "/api/data", cookie, "", "", {{"X-If-Head", w1}});
  EXPECT_EQ(moved.status, 200);
  ASSERT_TRUE(moved.sharedBody);
  EXPECT_EQ(*moved.sharedBody, R"({"a":3})");

  // The account deleted and created again: a new identity, an empty history.
  ASSERT_TRUE(db->deleteUser("alice").isOk());
  ASSERT_TRUE(db->addUser("alice", *hashPassword("pw"), 0).isOk());
  r = call(svc, "POST", "/api/login", "", R"({"password":"pw","username":"alice"})");
  cookie = r.header("Set-Cookie").substr(0, r.header("Set-Cookie").find(';'));
  Response again = call(svc, "GET", "/api/data", cookie, "", "", {{"X-Known-Writes", w1}});
  EXPECT_NE(again.header("X-Doc-Id"), docId);
  EXPECT_EQ(again.header("X-Known-Writes"), "");
  EXPECT_EQ(again.header("X-Rev"), "0");
}

// A database file of the first schema is upgraded in place when opened: the
// documents stay, each account gets an identity, writes get ids.
TEST(ServerDb, UpgradesTheFirstSchemaInPlace) {
  const testing::TempDir dir("brovik-upgrade-");
  const fs::path p = dir / "sync.db";
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(p.c_str(), &h), SQLITE_OK);
    const char* v1 =
        "PRAGMA journal_mode=WAL;"
        "CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, hash TEXT NOT NULL, created INTEGER "
        "NOT NULL);"
        "CREATE TABLE documents (user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE, rev INTEGER NOT "
        "NULL, body BLOB NOT NULL);"
        "CREATE TABLE sessions (hash BLOB PRIMARY KEY, user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE "
        "CASCADE, expires INTEGER NOT NULL) WITHOUT ROWID;"
        "INSERT INTO users VALUES (1, 'alice', 'h', 0), (2, 'bob', 'h', 0);"
        "INSERT INTO documents VALUES (1, 7, CAST('{\"a\":1}' AS BLOB)), (2, 0, CAST('{}' AS BLOB));"
        "PRAGMA user_version=1;";
    ASSERT_EQ(sqlite3_exec(h, v1, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(h);
    sqlite3_close(h);
  }
  for (int open = 0; open < 2; ++open) {  // the second open finds it upgraded already
    auto db = Db::open(p.string());
    ASSERT_TRUE(db.isOk()) << db.message();
    auto a = (*db)->readDocument(1);
    auto b = (*db)->readDocument(2);
    ASSERT_TRUE(a.isOk() && a->has_value() && b.isOk() && b->has_value());
    EXPECT_EQ((*a)->rev, 7 + open);
    EXPECT_EQ(*(*a)->text, open == 0 ? R"({"a":1})" : R"({"a":2})");
    EXPECT_EQ((*a)->docId.size(), 32u);
    EXPECT_NE((*a)->docId, (*b)->docId);
    auto put = (*db)->putDocument(1, 7 + open, R"({"a":2})", std::string(32, '1' + open));
    ASSERT_TRUE(put.isOk() && put->stored) << (put.isOk() ? "" : put.message());
    auto again = (*db)->readDocument(1, {std::string(32, '1')});
    ASSERT_EQ((*again)->known.size(), 1u);
    EXPECT_EQ((*again)->known[0].second, 8);
  }
}

TEST(ServerCli, SessionCookieAmongOthers) {
  Request r;
  r.headers = {{"Cookie", "a=1; brovik_session=tok1 ; b=2"}, {"cookie", "brovik_session=tok2"}};
  EXPECT_EQ(sessionCookie(r), "tok1");
  r.headers = {{"Cookie", "xbrovik_session=no; brovik_session_x=no"}};
  EXPECT_EQ(sessionCookie(r), "");
  r.headers = {{"Cookie", "brovik_session=\"tok3\""}};
  EXPECT_EQ(sessionCookie(r), "tok3");
}

}  // namespace
}  // namespace brovik::server
