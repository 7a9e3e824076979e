// The sync engine against a sync server on loopback, through a proxy that
// can answer chosen requests with faults.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "store/json.h"
#include "store/store.h"
#include "sync/protocol.h"
#include "tests/sync_testing.h"
#include "sync/syncer.h"
#include "tests/server_process_linux.h"
#include "tests/silent_port_linux.h"
#include "tests/sync_fixtures.h"
#include "tests/wire_faults_linux.h"

namespace brovik {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FaultProxy;

// Another device: logs in on its own and reads or writes the server's copy.
struct Remote {
  std::string url, token;
  Remote(std::string u, const std::string& user, const std::string& pw) : url(std::move(u)) {
    OutResponse r = request(Deadline::in(10s), "POST", url, "/api/login", "",
                            R"({"password":")" + pw + R"(","username":")" + user + "\"}");
    token = sessionCookie(r);
    EXPECT_FALSE(token.empty()) << r.status << " " << r.body;
  }
  std::pair<std::string, std::int64_t> get() {
    OutResponse r = request(Deadline::in(10s), "GET", url, "/api/data", token, std::nullopt);
    EXPECT_EQ(r.status, 200);
    return {r.body, std::stoll(r.header("X-Rev").empty() ? "0" : r.header("X-Rev"))};
  }
  int put(const std::string& doc) {
    auto [_, rev] = get();
    OutResponse r =
        request(Deadline::in(10s), "PUT", url, "/api/data", token, doc, {{"If-Match", std::to_string(rev)}});
    return r.status;
  }
};

// Waits (without a time assertion) until `cond` holds or 20 s passed.
template <class F>
bool eventually(F cond) {
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class SyncEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.addUser("kim", "pw-1234"));
    ASSERT_TRUE(server.start());
    proxy.setUpstream(server.url());
    open();
  }
  void open() {
    st = openStore(dir.path).value();
    sy = newSyncer(dir.path, st);
    st->setOnChange([s = sy] { s->changed(); });
  }
  void link() {
    Status s = sy->login(Deadline::in(20s), proxy.url(), "  KIM ", "pw-1234");
    ASSERT_TRUE(s.isOk()) << s.message();
  }
  void pageWrite(const std::string& doc) { ASSERT_TRUE(st->putFromUI(makeText(doc)).isOk()); }
  std::string local() { return *st->snapshot().text; }

  testing::KeyHome keys;
  testing::TempDir dir;
  testing::TempDir serverDir{"brovik-server-"};
  testing::ServerProcess server{serverDir / "sync.db"};
  FaultProxy proxy{""};
  std::shared_ptr<Store> st;
  std::shared_ptr<Syncer> sy;
};

const char* kLocalDoc =
    R"({"days":{"2026-12-01":[{"id":"a","t":1,"mg":100},{"id":"both","t":2,"mg":1}]},"settings":{"focus":80}})";
const char* kServerDoc =
    R"({"days":{"2026-12-01":[{"id":"both","t":2,"mg":999}],"2026-12-02":[{"id":"b","t":3,"mg":50}]},"settings":{"limit":300}})";
const char* kUnion =
    R"({"days":{"2026-12-01":[{"id":"a","t":1,"mg":100},{"id":"both","t":2,"mg":1}],"2026-12-02":[{"id":"b","t":3,"mg":50}]},"settings":{"focus":80,"limit":300}})";

TEST_F(SyncEngine, FirstSyncTakesTheUnionWithLocalWinning) {
  Remote other(proxy.url(), "kim", "pw-1234");
  ASSERT_EQ(other.put(kServerDoc), 204);
  pageWrite(kLocalDoc);
  link();
  EXPECT_EQ(sy->status().state, SyncState::idle);
  SyncError e = sy->syncNow(Deadline::in(20s));
  ASSERT_TRUE(e.isOk()) << e.message;
  SyncStatus s = sy->status();
  EXPECT_EQ(s.state, SyncState::ok);
  EXPECT_EQ(s.username, "kim");
  EXPECT_GT(s.lastSync, 0);
  EXPECT_TRUE(sameJSON(local(), kUnion)) << local();
  auto [remoteDoc, rev] = other.get();
  EXPECT_TRUE(sameJSON(remoteDoc, kUnion)) << remoteDoc;
  EXPECT_TRUE(sameJSON(testing::slurp(dir / "sync-base.json"), kUnion));
  auto cfg = decodeConfig(testing::slurp(dir / "sync.json")).value();
  EXPECT_EQ(cfg.rev, rev);
  EXPECT_EQ(cfg.username, "kim");
  EXPECT_TRUE(cfg.enabled);

  // What every request carries.
  auto has = [](const std::vector<std::pair<std::string, std::string>>& h, std::string name, std::string value) {
    for (const auto& [k, v] : h)
      if (equalFold(k, name)) return value == "*" || v == value;
    return value.empty();
  };
  auto put = proxy.lastHeaders("PUT /api/data");
  EXPECT_TRUE(has(put, "X-Brovik", "1"));
  EXPECT_TRUE(has(put, "User-Agent", "Brovik-Desktop"));
  EXPECT_TRUE(has(put, "Content-Type", "application/json"));
  EXPECT_TRUE(has(put, "Cookie", "*"));
  auto get = proxy.lastHeaders("GET /api/data");
  EXPECT_TRUE(has(get, "X-Brovik", "1"));
  EXPECT_TRUE(has(get, "Content-Type", ""));
  EXPECT_TRUE(has(get, "If-Match", ""));
  auto loginH = proxy.lastHeaders("POST /api/login");
  EXPECT_TRUE(has(loginH, "Cookie", ""));
  EXPECT_TRUE(has(loginH, "Content-Type", "application/json"));

  // The session token is nowhere in the clear: not in any file of the data
  // folder, not in the status.
  auto cookies = proxy.cookies();
  ASSERT_FALSE(cookies.empty());
  std::string token = cookies.back().substr(15, cookies.back().find(';') - 15);
  ASSERT_GE(token.size(), 8u);
  for (const auto& f : fs::recursive_directory_iterator(dir.path))
    EXPECT_EQ(testing::slurp(f.path()).find(token), std::string::npos) << f.path();
  EXPECT_EQ(toJSON(sy->status()).dump().find(token), std::string::npos);

  // A restart reads everything back and goes on where it was.
  open();
  EXPECT_EQ(sy->status().state, SyncState::idle);
  proxy.resetCounts();
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  EXPECT_EQ(proxy.count("PUT /api/data"), 0);
}

TEST_F(SyncEngine, NothingChangedIsOneGetAndNoWrite) {
  pageWrite(kLocalDoc);
  link();
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  std::int64_t ver = st->version();
  std::int64_t last = sy->status().lastSync;
  std::this_thread::sleep_for(5ms);  // so the time of the sync can move
  proxy.resetCounts();
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  EXPECT_EQ(proxy.count("GET /api/data"), 1);
  EXPECT_EQ(proxy.count("PUT /api/data"), 0);
  EXPECT_EQ(st->version(), ver);
  EXPECT_GT(sy->status().lastSync, last);
  EXPECT_EQ(sy->status().state, SyncState::ok);
}

TEST_F(SyncEngine, ServerOnlyChangeIsTakenWithoutUpload) {
  pageWrite(kLocalDoc);
  link();
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  std::int64_t ver = st->version();
  Remote other(proxy.url(), "kim", "pw-1234");
  ASSERT_EQ(other.put(kUnion), 204);
  proxy.resetCounts();
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  EXPECT_EQ(proxy.count("PUT /api/data"), 0);
  EXPECT_TRUE(sameJSON(local(), kUnion)) << local();
  EXPECT_GT(sy->status().localVer, ver);
}

// A page write that lands while the pass waits for the server is merged in
// locally, and the next pass (after the delay) uploads it.
TEST_F(SyncEngine, PageWriteDuringAPassIsUploadedByTheNext) {
  sy->setTiming({50ms, 1h});
  pageWrite(kLocalDoc);
  link();
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  const std::string extra =
      R"({"days":{"2026-12-01":[{"id":"a","t":1,"mg":100},{"id":"both","t":2,"mg":1},{"id":"late","t":9,"mg":5}]},"settings":{"focus":80}})";
  Remote other(proxy.url(), "kim", "pw-1234");
  ASSERT_EQ(other.put(kServerDoc), 204);
  bool once = false;
  proxy.before["GET /api/data"] = [&] {
    if (!once) pageWrite(extra);
    once = true;
  };
  StopSignal lifetime;
  std::thread loop([&] { sy->run(lifetime); });
  EXPECT_TRUE(eventually([&] {
    auto [doc, _] = other.get();
    return doc.find("\"late\"") != std::string::npos && sy->status().state == SyncState::ok;
  }));
  lifetime.raise();
  loop.join();
  EXPECT_NE(local().find("\"late\""), std::string::npos);
  EXPECT_NE(local().find("\"b\""), std::string::npos);
  EXPECT_TRUE(sameJSON(local(), other.get().first));
}

TEST_F(SyncEngine, ExpiredSessionAsksForALogin) {
  link();
  proxy.inject("GET /api/data", {401, R"({"error":"세션이 만료됐어요."})"});
  SyncError e = sy->syncNow(Deadline::in(20s));
  EXPECT_EQ(e.kind, SyncError::Kind::login);
  SyncStatus s = sy->status();
  EXPECT_EQ(s.state, SyncState::login);
  EXPECT_EQ(s.message, "로그인이 만료됐어요. 다시 로그인해 주세요. 기록은 이 PC에 그대로 저장되고 있어요.");
  EXPECT_TRUE(s.linked);
  auto cfg = decodeConfig(testing::slurp(dir / "sync.json")).value();
  EXPECT_TRUE(cfg.token.empty());
  EXPECT_EQ(cfg.username, "kim");
  // No token: no pass runs and nothing is sent.
  proxy.resetCounts();
  EXPECT_EQ(sy->syncNow(Deadline::in(5s)).kind, SyncError::Kind::login);
  EXPECT_EQ(proxy.count("GET /api/data"), 0);
  // A restart stays in "login"; logging in again to the same account keeps
  // the agreed revision.
  open();
  EXPECT_EQ(sy->status().state, SyncState::login);
  link();
  EXPECT_EQ(sy->status().state, SyncState::idle);
}

TEST_F(SyncEngine, ConflictsAreRetriedFiveTimes) {
  pageWrite(kLocalDoc);
  link();
  proxy.inject("PUT /api/data", {409, ""}, 4);
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  EXPECT_EQ(proxy.count("GET /api/data"), 5);
  EXPECT_EQ(proxy.count("PUT /api/data"), 5);
  std::string ifMatch;
  for (const auto& [k, v] : proxy.lastHeaders("PUT /api/data"))
    if (equalFold(k, "If-Match")) ifMatch = v;
  EXPECT_FALSE(ifMatch.empty());
  EXPECT_EQ(ifMatch.find_first_not_of("0123456789"), std::string::npos) << ifMatch;
  Remote other(proxy.url(), "kim", "pw-1234");
  EXPECT_EQ(decodeConfig(testing::slurp(dir / "sync.json"))->rev, other.get().second);

  pageWrite(R"({"days":{"2026-12-05":[{"id":"c","t":5,"mg":10}]}})");
  std::int64_t ver = st->version();
  std::string base = testing::slurp(dir / "sync-base.json");
  ASSERT_EQ(other.put(kServerDoc), 204);
  proxy.inject("PUT /api/data", {409, ""}, 5);
  SyncError e = sy->syncNow(Deadline::in(20s));
  EXPECT_EQ(e.kind, SyncError::Kind::other);
  EXPECT_EQ(sy->status().state, SyncState::error);
  EXPECT_EQ(sy->status().message, "다른 기기와 동시에 저장하고 있어요. 잠시 뒤 다시 시도할게요.");
  EXPECT_EQ(st->version(), ver);
  EXPECT_EQ(testing::slurp(dir / "sync-base.json"), base);
}

TEST_F(SyncEngine, ServerErrorsBecomeMessages) {
  link();
  struct Case {
    const char* method;
    FaultProxy::Fault fault;
    std::string message;
  } cases[] = {
      {"GET /api/data", {500, R"({"error":"디스크가 가득 찼어요"})"}, "서버 오류 (500): 디스크가 가득 찼어요"},
      {"GET /api/data", {500, "<html>oops</html>"}, "서버 오류 (500): 기록을 받지 못했어요"},
      {"GET /api/data", {503, ""}, "서버 오류 (503): 기록을 받지 못했어요"},
      {"GET /api/data", {200, "[1,2]"}, ""},  // not a document: its own text
      {"PUT /api/data", {500, ""}, "서버 오류 (500): 저장하지 못했어요"},
  };
  pageWrite(kLocalDoc);
  for (const auto& c : cases) {
    std::int64_t ver = st->version();
    proxy.inject(c.method, c.fault);
    SyncError e = sy->syncNow(Deadline::in(20s));
    EXPECT_EQ(e.kind, SyncError::Kind::other) << c.message;
    SyncStatus s = sy->status();
    EXPECT_EQ(s.state, SyncState::error);
    if (!c.message.empty()) {
      EXPECT_EQ(s.message, c.message);
    } else {
      EXPECT_FALSE(s.message.empty());
    }
    EXPECT_EQ(st->version(), ver);
  }
}

TEST_F(SyncEngine, UnreachableServerIsOffline) {
  link();
  std::string url = "http://127.0.0.1:" + std::to_string(testing::SilentPort().port);  // closed again at once
  Status s = sy->login(Deadline::in(5s), url, "kim", "pw-1234");
  EXPECT_EQ(s.message(), "서버에 연결하지 못했어요. 주소와 인터넷 연결을 확인해 주세요.");
  std::string cfg = testing::slurp(dir / "sync.json");
  fs::path p = dir / "sync.json";
  auto c = decodeConfig(cfg).value();
  c.server = url;
  ASSERT_TRUE(writeAtomic(p, encodeConfig(c)).isOk());
  open();
  SyncError e = sy->syncNow(Deadline::in(10s));
  EXPECT_TRUE(isNetErr(e)) << e.message;
  EXPECT_EQ(sy->status().state, SyncState::offline);
  EXPECT_EQ(sy->status().message, "서버에 연결할 수 없어요. 연결되면 자동으로 동기화해요.");
}

}  // namespace
}  // namespace brovik

namespace brovik {
namespace {

TEST_F(SyncEngine, LoginAnswers) {
  std::mutex mu;
  std::string body, cookie, path;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string answer;
  testing::StubServer stub([&](Request& q, Response& r) {
    std::lock_guard<std::mutex> lock(mu);
    if (q.path.ends_with("/api/login")) {
      body = q.body;
      path = q.path;
      r.status = status;
      r.headers = headers;
      r.body = answer;
      return;
    }
    cookie = q.header("Cookie");
    r.status = 200;
    r.body = "{}";
  });
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string answer;
    std::string message;  // "" for success
  } cases[] = {
      {200, {}, "<html>hello</html>", "Brovik 서버가 아닌 것 같아요."},
      {200, {{"Set-Cookie", "brovik_session=; Path=/"}}, "", "Brovik 서버가 아닌 것 같아요."},
      {403, {}, R"({"error":"이 계정은 잠겼어요."})", "이 계정은 잠겼어요."},
      {403, {}, "<html>Forbidden</html>", "로그인하지 못했어요. (403)"},
      {200, {{"Set-Cookie", "brovik_session=first"}, {"Set-Cookie", "brovik_session=second; HttpOnly"}}, "{}", ""},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(mu);
      status = c.status;
      headers = c.headers;
      answer = c.answer;
    }
    Status s = sy->login(Deadline::in(10s), " " + stub.url() + "/prefix/ ", "  Kim.Lee ", " p w ");
    EXPECT_EQ(s.isOk() ? "" : s.message(), c.message);
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(body, R"({"password":" p w ","username":"kim.lee"})");
    EXPECT_EQ(path, "/prefix/api/login");
  }
  SyncStatus st = sy->status();
  EXPECT_EQ(st.server, stub.url() + "/prefix");
  EXPECT_EQ(st.username, "kim.lee");
  ASSERT_TRUE(sy->syncNow(Deadline::in(10s)).isOk());
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(cookie, "brovik_session=second");

  // The real server refuses a wrong password with its own text.
  Status s = sy->login(Deadline::in(10s), proxy.url(), "kim", "wrong");
  EXPECT_FALSE(s.isOk());
  EXPECT_NE(s.message().find("("), 0u);
  EXPECT_FALSE(s.message().empty());
  EXPECT_EQ(sy->status().username, "kim.lee") << "a refused login changes nothing";
}

TEST_F(SyncEngine, AnotherAccountForgetsTheAgreedDocument) {
  ASSERT_TRUE(server.addUser("lee", "pw-5678"));
  pageWrite(kLocalDoc);
  link();
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  ASSERT_TRUE(fs::exists(dir / "sync-base.json"));
  // Same account again: base, revision and time stay.
  auto before = decodeConfig(testing::slurp(dir / "sync.json")).value();
  link();
  auto same = decodeConfig(testing::slurp(dir / "sync.json")).value();
  EXPECT_EQ(same.rev, before.rev);
  EXPECT_EQ(same.lastSync, before.lastSync);
  EXPECT_TRUE(fs::exists(dir / "sync-base.json"));
  // The host's case is no other server, typed now or stored by an earlier
  // version, which kept it as typed.
  const std::string named = "http://localhost:" + proxy.url().substr(proxy.url().rfind(':') + 1);
  ASSERT_TRUE(sy->login(Deadline::in(20s), named, "kim", "pw-1234").isOk());
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  before = decodeConfig(testing::slurp(dir / "sync.json")).value();
  for (const std::string& typed : {"HTTP://LocalHost:" + named.substr(named.rfind(':') + 1) + "/", named}) {
    SCOPED_TRACE(typed);
    auto c = decodeConfig(testing::slurp(dir / "sync.json")).value();
    c.server = "http://LOCALHOST:" + named.substr(named.rfind(':') + 1);
    ASSERT_TRUE(writeAtomic(dir / "sync.json", encodeConfig(c)).isOk());
    open();
    ASSERT_TRUE(sy->login(Deadline::in(20s), typed, "kim", "pw-1234").isOk());
    same = decodeConfig(testing::slurp(dir / "sync.json")).value();
    EXPECT_EQ(same.server, named);
    EXPECT_EQ(same.rev, before.rev);
    EXPECT_TRUE(fs::exists(dir / "sync-base.json"));
  }
  ASSERT_TRUE(sy->login(Deadline::in(20s), proxy.url(), "lee", "pw-5678").isOk());
  auto other = decodeConfig(testing::slurp(dir / "sync.json")).value();
  EXPECT_EQ(other.rev, 0);
  EXPECT_EQ(other.lastSync, 0);
  EXPECT_FALSE(fs::exists(dir / "sync-base.json"));
}

// Unlink clears everything local at once, even when the server hangs, and
// returns after the logout's 5-second bound.
TEST_F(SyncEngine, UnlinkWhileTheServerHangs) {
  pageWrite(kLocalDoc);
  link();
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  testing::SilentPort hung;
  auto c = decodeConfig(testing::slurp(dir / "sync.json")).value();
  c.server = hung.url();
  ASSERT_TRUE(writeAtomic(dir / "sync.json", encodeConfig(c)).isOk());
  open();
  ASSERT_EQ(sy->status().state, SyncState::idle);
  std::int64_t ver = st->version();
  auto start = std::chrono::steady_clock::now();
  Status s = sy->unlink(Deadline::in(60s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(s.isOk()) << s.message();
  EXPECT_LT(took, 8s);
  EXPECT_EQ(testing::slurp(dir / "sync.json"), "{\n \"enabled\": false,\n \"rev\": 0\n}");
  EXPECT_FALSE(fs::exists(dir / "sync-base.json"));
  SyncStatus st2 = sy->status();
  EXPECT_EQ(st2.state, SyncState::off);
  EXPECT_FALSE(st2.linked);
  EXPECT_EQ(st->version(), ver) << "local records stay";
  EXPECT_EQ(sy->syncNow(Deadline::in(1s)).kind, SyncError::Kind::login);
}

TEST_F(SyncEngine, UnlinkLogsOutOnTheServer) {
  link();
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  ASSERT_TRUE(sy->unlink(Deadline::in(20s)).isOk());
  EXPECT_EQ(proxy.count("POST /api/logout"), 1);
  EXPECT_EQ(proxy.lastBody("POST /api/logout"), "{}");
  // The session is gone: the old cookie no longer reads the document.
  auto cookies = proxy.cookies();
  std::string token = cookies.back().substr(15, cookies.back().find(';') - 15);
  OutResponse r = request(Deadline::in(5s), "GET", proxy.url(), "/api/data", token, std::nullopt);
  EXPECT_EQ(r.status, 401);
}

}  // namespace
}  // namespace brovik

namespace brovik {
namespace {

// Two devices each record drinks at the same minute, naps and focus sessions
// with the same start, listed in their own order. Once both have synced, idle
// rounds upload nothing: both hold the one order the merge gives equal times.
TEST_F(SyncEngine, EqualTimesSettleWithoutUploads) {
  struct Device {
    testing::TempDir dir;
    std::shared_ptr<Store> st;
    std::shared_ptr<Syncer> sy;
  };
  Device devs[2];
  const char* docs[2] = {
      R"({"days":{"2026-12-01":[{"id":"a2","t":100,"mg":1},{"id":"a1","t":100,"mg":2}]},)"
      R"("naps":{"2026-12-01":[{"id":"n-a","start":500,"end":900}]},)"
      R"("sessions":{"2026-12-01":[{"id":"s-z","start":300,"end":400,"min":1,"label":""}]}})",
      R"({"days":{"2026-12-01":[{"id":"b1","t":100,"mg":3},{"id":"a0","t":100,"mg":4}]},)"
      R"("naps":{"2026-12-01":[{"id":"n-b","start":500,"end":600},{"id":"n-0","start":500,"end":700}]},)"
      R"("sessions":{"2026-12-01":[{"id":"s-a","start":300,"end":350,"min":1,"label":"x"}]}})",
  };
  for (int i = 0; i < 2; ++i) {
    Device& d = devs[i];
    d.st = openStore(d.dir.path).value();
    d.sy = newSyncer(d.dir.path, d.st);
    ASSERT_TRUE(d.st->putFromUI(makeText(docs[i])).isOk());
    ASSERT_TRUE(d.sy->login(Deadline::in(20s), proxy.url(), "kim", "pw-1234").isOk());
  }
  for (int who : {0, 1, 0, 1}) ASSERT_TRUE(devs[who].sy->syncNow(Deadline::in(20s)).isOk());
  Remote other(proxy.url(), "kim", "pw-1234");
  const std::int64_t rev = other.get().second;
  const std::int64_t vers[2] = {devs[0].st->version(), devs[1].st->version()};
  proxy.resetCounts();
  for (int round = 0; round < 3; ++round)
    for (int who : {0, 1}) ASSERT_TRUE(devs[who].sy->syncNow(Deadline::in(20s)).isOk());
  EXPECT_EQ(proxy.count("PUT /api/data"), 0);
  EXPECT_EQ(other.get().second, rev);
  EXPECT_EQ(devs[0].st->version(), vers[0]);
  EXPECT_EQ(devs[1].st->version(), vers[1]);
  const std::string a = *devs[0].st->snapshot().text;
  EXPECT_EQ(a, *devs[1].st->snapshot().text);
  for (const char* id : {"a0", "a1", "a2", "b1", "n-a", "n-b", "n-0", "s-a", "s-z"})
    EXPECT_NE(a.find(std::string("\"") + id + "\""), std::string::npos) << id;
}

}  // namespace
}  // namespace brovik

namespace brovik {
namespace {

// The entries of a document by id (across days), and one setting.
std::map<std::string, int> entries(const std::string& text) {
  std::map<std::string, int> out;
  nlohmann::json doc = nlohmann::json::parse(text);
  if (doc.contains("days"))
    for (auto& [day, list] : doc["days"].items())
      for (auto& e : list) out[e["id"].get<std::string>()] = e["mg"].get<int>();
  return out;
}
bool flagOf(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text);
  return doc.contains("settings") && doc["settings"].value("flag", false);
}
std::string docWith(const std::map<std::string, int>& ids, bool flag) {
  nlohmann::json doc;
  int t = 0;
  for (const auto& [id, mg] : ids) doc["days"]["2026-12-01"].push_back({{"id", id}, {"t", ++t}, {"mg", mg}});
  doc["settings"]["flag"] = flag;
  return doc.dump();
}

// One device of its own (data folder, store, engine) on account `user`.
struct Device {
  testing::TempDir dir;
  std::shared_ptr<Store> st;
  std::shared_ptr<Syncer> sy;
  void open() {
    sy.reset();
    st = openStore(dir.path).value();
    sy = newSyncer(dir.path, st);
  }
  void write(const std::string& doc) { ASSERT_TRUE(st->putFromUI(makeText(doc)).isOk()); }
  std::string text() { return *st->snapshot().text; }
  SyncError sync() { return sy->syncNow(Deadline::in(30s)); }
};

struct EnvVar {
  std::string name;
  EnvVar(std::string n, const std::string& v) : name(std::move(n)) { setEnv(name, v); }
  ~EnvVar() { setEnv(name, ""); }
};

// The server stores an upload but the device never sees the answer. The
// device's next edit, or another device's, must then win as if the answer
// had come: our own write is not mistaken for another device's change.
TEST_F(SyncEngine, LostAnswerToAnUploadChangesNothing) {
  using F = testing::WireFaults::Fault;
  EnvVar limit("BROVIK_SYNC_LIMIT_MS", "1500");
  const std::pair<F, const char*> faults[] = {{F::status500AfterCommit, "500 after commit"},
                                              {F::resetAfterCommit, "reset after commit"},
                                              {F::cutAfterCommit, "answer cut off"},
                                              {F::commitAfterLimit, "commit after the client's limit"}};
  enum Then { deleteIt, setBack, otherEdits };
  int n = 0;
  for (auto [fault, name] : faults)
    for (Then then : {deleteIt, setBack, otherEdits}) {
      SCOPED_TRACE(std::string(name) + ", then " + std::to_string(then));
      const std::string user = "lost" + std::to_string(n++);
      ASSERT_TRUE(server.addUser(user, "pw-1234"));
      testing::WireFaults wire(server.url());
      Device d;
      d.open();
      Status in = d.sy->login(Deadline::in(20s), wire.url(), user, "pw-1234");
      ASSERT_TRUE(in.isOk()) << in.message();
      d.write(docWith({{"keep", 1}}, false));
      ASSERT_TRUE(d.sync().isOk());

      d.write(docWith({{"keep", 1}, {"new", 5}}, true));
      wire.inject("PUT /api/data", fault, 2500ms);
      EXPECT_FALSE(d.sync().isOk());
      Remote other(server.url(), user, "pw-1234");
      ASSERT_TRUE(eventually([&] { return entries(other.get().first).count("new") == 1; })) << "stored";

      std::map<std::string, int> want = {{"keep", 1}, {"new", 5}};
      bool flag = true;
      if (then == deleteIt) {
        want.erase("new");
        d.write(docWith(want, true));
      } else if (then == setBack) {
        flag = false;
        d.write(docWith(want, false));
      } else {
        want["new"] = 777;
        ASSERT_EQ(other.put(docWith(want, true)), 204);
      }
      SyncError e = d.sync();
      ASSERT_TRUE(e.isOk()) << e.message;
      ASSERT_TRUE(d.sync().isOk());
      auto [remoteDoc, rev] = other.get();
      EXPECT_EQ(entries(remoteDoc), want);
      EXPECT_EQ(flagOf(remoteDoc), flag);
      EXPECT_EQ(entries(d.text()), want);
      EXPECT_EQ(flagOf(d.text()), flag);
      EXPECT_FALSE(fs::exists(d.dir / "sync-pending"));
    }
}

// The server's answer to a read ends before its body: with no length given
// (a proxy that closes the connection after the headers), that is an empty
// body with the server's revision. The server never stores an empty text,
// so it is not the server's document; read as one, it would delete every
// record here and then on the server.
TEST_F(SyncEngine, AReadCutBeforeItsBodyDeletesNothing) {
  testing::WireFaults wire(server.url());
  Device d;
  d.open();
  Status in = d.sy->login(Deadline::in(20s), wire.url(), "kim", "pw-1234");
  ASSERT_TRUE(in.isOk()) << in.message();
  d.write(docWith({{"a", 1}, {"b", 2}}, false));
  ASSERT_TRUE(d.sync().isOk());
  Remote other(server.url(), "kim", "pw-1234");
  ASSERT_EQ(other.put(docWith({{"a", 1}, {"b", 2}, {"c", 3}}, false)), 204);

  wire.inject("GET /api/data", testing::WireFaults::Fault::bodyDropped);
  SyncError cut = d.sync();
  EXPECT_FALSE(cut.isOk());
  EXPECT_EQ(entries(d.text()), (std::map<std::string, int>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(entries(other.get().first), (std::map<std::string, int>{{"a", 1}, {"b", 2}, {"c", 3}}));

  ASSERT_TRUE(d.sync().isOk());
  EXPECT_EQ(entries(d.text()), (std::map<std::string, int>{{"a", 1}, {"b", 2}, {"c", 3}}));
}

// The server loses what was agreed: restored from an older backup (and
// written since, so its revision is past ours again), the account deleted
// and created again, or a new empty server at the same address. Every
// local record stays and goes up again.
TEST_F(SyncEngine, ServerGoingBackInTimeDeletesNothing) {
  enum Case { restore, recreate, emptyServer };
  for (Case c : {restore, recreate, emptyServer}) {
    SCOPED_TRACE(c);
    testing::TempDir sdir{"brovik-server-"}, backup{"brovik-backup-"};
    auto srv = std::make_unique<testing::ServerProcess>(sdir / "sync.db");
    ASSERT_TRUE(srv->addUser("kim", "pw-1234"));
    ASSERT_TRUE(srv->start());
    FaultProxy front(srv->url());
    Device d;
    d.open();
    ASSERT_TRUE(d.sy->login(Deadline::in(20s), front.url(), "kim", "pw-1234").isOk());
    d.write(docWith({{"x", 1}}, false));
    ASSERT_TRUE(d.sync().isOk());
    if (c == restore) {
      srv->stop();
      for (const char* f : {"sync.db", "sync.db-wal", "sync.db-shm"})
        if (fs::exists(sdir / f)) fs::copy_file(sdir / f, backup / f);
      ASSERT_TRUE(srv->start());
      front.setUpstream(srv->url());
    }
    d.write(docWith({{"x", 1}, {"y", 2}}, false));
    ASSERT_TRUE(d.sync().isOk());
    ASSERT_TRUE(d.sync().isOk());

    if (c == restore) {
      srv->stop();
      for (const char* f : {"sync.db", "sync.db-wal", "sync.db-shm"}) {
        fs::remove(sdir / f);
        if (fs::exists(backup / f)) fs::copy_file(backup / f, sdir / f);
      }
      ASSERT_TRUE(srv->start());
    } else if (c == recreate) {
      ASSERT_TRUE(srv->delUser("kim"));
      ASSERT_TRUE(srv->addUser("kim", "pw-1234"));
    } else {
      srv->stop();
      srv = std::make_unique<testing::ServerProcess>(backup / "new.db");
      ASSERT_TRUE(srv->addUser("kim", "pw-1234"));
      ASSERT_TRUE(srv->start());
    }
    front.setUpstream(srv->url());
    // Another device writes a few times, so the revision passes ours.
    Remote other(front.url(), "kim", "pw-1234");
    for (int i = 0; i < 4; ++i) {
      auto [doc, _] = other.get();
      nlohmann::json j = nlohmann::json::parse(doc);
      j["settings"]["other"] = i;
      ASSERT_EQ(other.put(j.dump()), 204);
    }
    if (c != restore) {
      // The old session is gone with the account: the device logs in again
      // (the same account keeps its agreed document).
      EXPECT_EQ(d.sync().kind, SyncError::Kind::login);
      ASSERT_TRUE(d.sy->login(Deadline::in(20s), front.url(), "kim", "pw-1234").isOk());
    }
    SyncError e = d.sync();
    ASSERT_TRUE(e.isOk()) << e.message;
    std::map<std::string, int> want = {{"x", 1}, {"y", 2}};
    EXPECT_EQ(entries(d.text()), want);
    auto [remoteDoc, _] = other.get();
    EXPECT_EQ(entries(remoteDoc), want);
    EXPECT_NE(remoteDoc.find("\"other\":3"), std::string::npos) << remoteDoc;
  }
}

// Runs the real program on `dir` (closed in this process) with
// BROVIK_SYNC_CRASH_AT=`step`: its first pass must stop there (exit 86).
::testing::AssertionResult runProgramUntilCrash(const fs::path& dir, const char* step) {
  std::string errFile = (dir / "stderr.txt").string();
  pid_t pid = fork();
  if (pid == 0) {
    setenv("BROVIK_SYNC_CRASH_AT", step, 1);
    int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    execl(BROVIK_TEST_PROGRAM, BROVIK_TEST_PROGRAM, "-no-window", "-data", dir.c_str(), nullptr);
    _exit(127);
  }
  int status = -1;
  bool ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  if (ended && WIFEXITED(status) && WEXITSTATUS(status) == 86) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the program did not stop at " << step << ": " << testing::slurp(errFile);
}

// The real program killed right after each file operation of a pass; then
// another device deletes a record. The next pass must not bring it back,
// nor lose the device's own new record. A failed write of sync-base.json
// (disk full) is the same case.
TEST_F(SyncEngine, CrashAtAnyStepOfAPassBringsNothingBack) {
  int n = 0;
  for (const char* step : {"pending", "put", "store", "base", "config", "disk full"}) {
    SCOPED_TRACE(step);
    const std::string user = "crash" + std::to_string(n++);
    ASSERT_TRUE(server.addUser(user, "pw-1234"));
    Device d;
    d.open();
    ASSERT_TRUE(d.sy->login(Deadline::in(20s), server.url(), user, "pw-1234").isOk());
    d.write(docWith({{"keep", 1}}, false));
    ASSERT_TRUE(d.sync().isOk());
    Remote other(server.url(), user, "pw-1234");
    ASSERT_EQ(other.put(docWith({{"keep", 1}, {"theirs", 2}}, false)), 204);
    d.write(docWith({{"keep", 1}, {"mine", 3}}, false));

    if (std::string(step) == "disk full") {
      fs::create_directory(d.dir / "sync-base.json.tmp");
      EXPECT_FALSE(d.sync().isOk());
      fs::remove(d.dir / "sync-base.json.tmp");
      d.open();
    } else {
      d.sy.reset();
      d.st.reset();
      ASSERT_TRUE(runProgramUntilCrash(d.dir.path, step));
      d.open();
    }
    auto [doc, _] = other.get();
    auto ids = entries(doc);
    ids.erase("theirs");
    ASSERT_EQ(other.put(docWith(ids, false)), 204);

    SyncError e = d.sync();
    ASSERT_TRUE(e.isOk()) << e.message;
    ASSERT_TRUE(d.sync().isOk());
    std::map<std::string, int> want = {{"keep", 1}, {"mine", 3}};
    EXPECT_EQ(entries(d.text()), want);
    EXPECT_EQ(entries(other.get().first), want);
  }
}

// A login to another account while a pass runs: the pass records nothing
// for the new account, whose first pass is then a union that keeps every
// local record.
TEST_F(SyncEngine, LoginDuringAPassRecordsNothingForTheNewAccount) {
  ASSERT_TRUE(server.addUser("lee", "pw-5678"));
  pageWrite(kLocalDoc);
  link();
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  pageWrite(kUnion);
  std::atomic<bool> once{false};
  proxy.before["PUT /api/data"] = [&] {
    if (!once.exchange(true)) {
      ASSERT_TRUE(sy->login(Deadline::in(20s), proxy.url(), "lee", "pw-5678").isOk());
    }
  };
  (void)sy->syncNow(Deadline::in(20s));
  EXPECT_FALSE(fs::exists(dir / "sync-base.json"));
  auto cfg = decodeConfig(testing::slurp(dir / "sync.json")).value();
  EXPECT_EQ(cfg.username, "lee");
  EXPECT_EQ(cfg.rev, 0);
  EXPECT_EQ(cfg.docId, "");
  EXPECT_EQ(sy->status().state, SyncState::idle);

  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  EXPECT_TRUE(sameJSON(local(), kUnion)) << local();
  Remote lee(proxy.url(), "lee", "pw-5678");
  EXPECT_TRUE(sameJSON(lee.get().first, kUnion));
}

TEST_F(SyncEngine, SwitchReportsAFailedSave) {
  link();
  fs::create_directory(dir / "sync.json.tmp");  // sync.json cannot be written
  EXPECT_FALSE(sy->setEnabled(false).isOk());
  EXPECT_TRUE(sy->status().enabled);
  EXPECT_TRUE(decodeConfig(testing::slurp(dir / "sync.json"))->enabled);
  fs::remove(dir / "sync.json.tmp");
  EXPECT_TRUE(sy->setEnabled(false).isOk());
  EXPECT_EQ(sy->status().state, SyncState::paused);
}

// A 304 to a read that named no head it holds is no answer to act on (a
// proxy or a server that answers every read so): the pass ends with an
// error instead of asking again, which it did without end, as fast as the
// answers came, for as long as the program ran.
TEST_F(SyncEngine, A304ToAPlainReadEndsThePass) {
  pageWrite(kLocalDoc);
  link();
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  proxy.resetCounts();
  proxy.inject("GET /api/data", {304, ""}, 1000);
  SyncError e = sy->syncNow(Deadline::in(20s));
  EXPECT_EQ(e.kind, SyncError::Kind::other) << e.message;
  EXPECT_EQ(sy->status().state, SyncState::error);
  EXPECT_LE(proxy.count("GET /api/data"), 2);
}

// A sync-base.json that is no longer a document (damaged on the disk) is
// as if there were none: the next pass is a union that loses nothing, where
// every pass failed on decoding it, for good.
TEST_F(SyncEngine, ADamagedBaseIsForgotten) {
  pageWrite(kLocalDoc);
  link();
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  Remote other(proxy.url(), "kim", "pw-1234");
  ASSERT_EQ(other.put(kServerDoc), 204);
  sy.reset();
  st.reset();
  ASSERT_TRUE(writeFile(dir / "sync-base.json", "{\"days\":", false).isOk());
  open();
  SyncError e = sy->syncNow(Deadline::in(20s));
  ASSERT_TRUE(e.isOk()) << e.message;
  EXPECT_TRUE(sameJSON(local(), kUnion)) << local();
  EXPECT_TRUE(sameJSON(other.get().first, kUnion));
  EXPECT_TRUE(sameJSON(testing::slurp(dir / "sync-base.json"), kUnion));
}

// Records opened from the backup (data.json gone or damaged on the disk) may
// lack the last change, which the base and the server have: the next pass
// must not take that for a deletion and delete it everywhere.
TEST_F(SyncEngine, RecordsFromTheBackupDeleteNothingElsewhere) {
  const std::string withX =
      R"({"days":{"2026-12-01":[{"id":"a","t":1,"mg":100},{"id":"both","t":2,"mg":1},{"id":"x","t":5,"mg":30}]},"settings":{"focus":80}})";
  for (bool gone : {true, false}) {
    SCOPED_TRACE(gone ? "data.json gone" : "data.json damaged");
    sy.reset();
    st.reset();
    fs::remove_all(dir.path);
    fs::create_directories(dir.path);
    open();
    pageWrite(kLocalDoc);
    link();
    ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
    pageWrite(withX);  // data.json.bak is now the text before this one
    ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
    Remote other(proxy.url(), "kim", "pw-1234");
    ASSERT_TRUE(sameJSON(other.get().first, withX));
    sy.reset();
    st.reset();
    if (gone)
      fs::remove(dir / "data.json");
    else
      ASSERT_TRUE(writeFile(dir / "data.json", "{\"days\":", false).isOk());
    open();
    ASSERT_TRUE(st->recovered());
    SyncError e = sy->syncNow(Deadline::in(20s));
    ASSERT_TRUE(e.isOk()) << e.message;
    EXPECT_TRUE(sameJSON(other.get().first, withX)) << other.get().first;
    EXPECT_TRUE(sameJSON(local(), withX)) << local();
  }
}

// A success answer to an upload that names no revision past the one it
// was based on is not the server's (the server always names it): the upload
// stays in doubt. Taken as stored, the next pass merged against a document
// the server never had and deleted here what this device had added.
TEST_F(SyncEngine, AnUploadAnsweredWithoutARevisionIsInDoubt) {
  const std::vector<std::pair<std::string, std::string>> noRevision[] = {{}, {{"X-Rev", "1"}}, {{"X-Rev", "x"}}};
  int n = 0;
  for (const auto& headers : noRevision) {
    SCOPED_TRACE(n);
    const std::string user = "norev" + std::to_string(n++);
    ASSERT_TRUE(server.addUser(user, "pw-1234"));
    Device d;
    d.open();
    ASSERT_TRUE(d.sy->login(Deadline::in(20s), proxy.url(), user, "pw-1234").isOk());
    d.write(kLocalDoc);
    ASSERT_TRUE(d.sync().isOk());  // revision 1
    d.write(kUnion);
    proxy.inject("PUT /api/data", {204, "", false, headers});
    EXPECT_FALSE(d.sync().isOk());
    EXPECT_TRUE(fs::exists(d.dir / "sync-pending"));

    SyncError e = d.sync();
    ASSERT_TRUE(e.isOk()) << e.message;
    EXPECT_TRUE(sameJSON(d.text(), kUnion)) << d.text();
    Remote other(proxy.url(), user, "pw-1234");
    EXPECT_TRUE(sameJSON(other.get().first, kUnion)) << other.get().first;
  }
}

// Once agreed, an idle pass is one conditional GET (answered 304) and
// writes no file; a change on the server is still taken.
TEST_F(SyncEngine, AnIdlePassAsksOnlyWhetherTheHeadMoved) {
  pageWrite(kLocalDoc);
  link();
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  auto stamp = [&] {
    std::vector<fs::file_time_type> t;
    for (const char* f : {"data.json", "sync.json", "sync-base.json"}) t.push_back(fs::last_write_time(dir / f));
    return t;
  };
  auto before = stamp();
  proxy.resetCounts();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  EXPECT_EQ(stamp(), before);
  EXPECT_EQ(proxy.count("PUT /api/data"), 0);
  std::string ifHead;
  for (const auto& [k, v] : proxy.lastHeaders("GET /api/data"))
    if (equalFold(k, "X-If-Head")) ifHead = v;
  EXPECT_EQ(ifHead, decodeConfig(testing::slurp(dir / "sync.json"))->writeId);
  EXPECT_EQ(ifHead.size(), 32u);

  Remote other(proxy.url(), "kim", "pw-1234");
  ASSERT_EQ(other.put(kUnion), 204);
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  EXPECT_TRUE(sameJSON(local(), kUnion));
}

// An edit made here while the server's head is still the agreed write is
// uploaded without the server's text: the conditional GET answers 304, and
// the agreed text stands for the server's. Once the head moved, the text is
// fetched and merged again.
TEST_F(SyncEngine, AnEditOnAnUnmovedHeadSkipsTheDownload) {
  pageWrite(kLocalDoc);
  link();
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  Remote other(proxy.url(), "kim", "pw-1234");

  pageWrite(kUnion);
  proxy.resetCounts();
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  EXPECT_EQ(proxy.lastStatus("GET /api/data"), 304);
  EXPECT_EQ(proxy.count("PUT /api/data"), 1);
  EXPECT_TRUE(sameJSON(other.get().first, kUnion));
  EXPECT_TRUE(sameJSON(testing::slurp(dir / "sync-base.json"), kUnion));

  // The other device edits a record meanwhile and this one deletes another:
  // both changes meet in the merge.
  ASSERT_EQ(other.put(R"({"days":{"2026-12-01":[{"id":"a","t":1,"mg":100},{"id":"both","t":2,"mg":1}],)"
                      R"("2026-12-02":[{"id":"b","t":3,"mg":60}]},"settings":{"focus":80,"limit":300}})"),
            204);
  pageWrite(R"({"days":{"2026-12-01":[{"id":"both","t":2,"mg":1}],"2026-12-02":[{"id":"b","t":3,"mg":50}]},)"
            R"("settings":{"focus":80,"limit":300}})");
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  EXPECT_EQ(proxy.lastStatus("GET /api/data"), 200);
  const char* both = R"({"days":{"2026-12-01":[{"id":"both","t":2,"mg":1}],"2026-12-02":[{"id":"b","t":3,"mg":60}]},)"
                     R"("settings":{"focus":80,"limit":300}})";
  EXPECT_TRUE(sameJSON(local(), both)) << local();
  EXPECT_TRUE(sameJSON(other.get().first, both));
}

// While a page asks for the status, the loop checks the server on its short
// interval (the long one is an hour here); the stop signal ends the loop.
TEST_F(SyncEngine, AnOpenPageMakesTheLoopCheckOften) {
  sy->setTiming({50ms, 1h, 200ms, 2s});
  pageWrite(kLocalDoc);
  link();
  StopSignal lifetime;
  std::thread loop([&] { sy->run(lifetime); });
  ASSERT_TRUE(eventually([&] { return sy->status().state == SyncState::ok; }));
  Remote other(proxy.url(), "kim", "pw-1234");
  ASSERT_EQ(other.put(kUnion), 204);
  EXPECT_TRUE(eventually([&] {
    sy->pageSeen();
    return sameJSON(local(), kUnion);
  }));
  lifetime.raise();
  loop.join();
}

}  // namespace
}  // namespace brovik

namespace brovik {
namespace {

// Two devices on two data folders and one account make a few hundred random
// edits (adds, edits, deletes, moves between days), syncing now and then,
// while the wire loses answers to uploads that the server stored, the real
// program dies at each step of a pass, the server restarts, and (with
// `restore`) the server is restored from a backup taken earlier in the run.
// Each device edits only the records it created, so the last edit of a
// record is its creator's. Checked at the end: both devices and the server
// hold the same document; nothing that a device created and did not delete
// is lost; and, without a restore, no record holds an older value than its
// creator last gave it and nothing deleted comes back.
//
// After a restore the devices merge as after a first link (each keeps all it
// holds), so only "nothing lost" holds: a device that still holds an older
// value of the other's record, or a record the other deleted after the
// backup, puts it back. Telling a stale copy from a newer one would need a
// time or version per record, which the document does not have.
// BROVIK_CONVERGE_SEED runs another seed.
class Convergence : public SyncEngine {
 protected:
  void run(bool restore);
};

void Convergence::run(bool restore) {
  using F = testing::WireFaults::Fault;
  const std::string seedText = getEnv("BROVIK_CONVERGE_SEED");
  const std::uint32_t seed = seedText.empty() ? 20261215u : static_cast<std::uint32_t>(std::stoul(seedText));
  SCOPED_TRACE("BROVIK_CONVERGE_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  testing::WireFaults wire(server.url());
  struct Dev : Device {
    std::map<std::string, std::pair<std::string, int>> mine;  // id -> (day, mg)
  };
  Dev devs[2];
  for (auto& d : devs) {
    d.open();
    ASSERT_TRUE(d.sy->login(Deadline::in(20s), wire.url(), "kim", "pw-1234").isOk());
  }
  std::set<std::string> deleted, inBackup;
  const char* days[] = {"2026-12-01", "2026-12-02", "2026-12-03", "2026-12-04"};
  auto edit = [&](Dev& d, int who, int step) {
    nlohmann::json doc = nlohmann::json::parse(d.text());
    auto findEntry = [&](const std::string& id) -> std::pair<std::string, size_t> {
      for (auto& [day, list] : doc["days"].items())
        for (size_t i = 0; i < list.size(); ++i)
          if (list[i]["id"] == id) return {day, i};
      return {"", 0};
    };
    // Adds 40 %, edits 25 %, deletes 15 %, moves 20 %.
    int roll = static_cast<int>(rng() % 20);
    int op = d.mine.empty() || roll < 8 ? 0 : roll < 13 ? 1 : roll < 16 ? 2 : 3;
    if (op == 0) {
      std::string id = "d" + std::to_string(who) + "-" + std::to_string(step);
      std::string day = days[rng() % 4];
      int mg = static_cast<int>(rng() % 400);
      doc["days"][day].push_back({{"id", id}, {"t", step}, {"mg", mg}});
      d.mine[id] = {day, mg};
    } else {
      auto it = d.mine.begin();
      std::advance(it, rng() % d.mine.size());
      auto [day, idx] = findEntry(it->first);
      ASSERT_FALSE(day.empty()) << "device " << who << " lost its own " << it->first << " at step " << step;
      if (op == 1) {
        int mg = static_cast<int>(rng() % 400);
        doc["days"][day][idx]["mg"] = mg;
        it->second.second = mg;
      } else if (op == 2) {
        doc["days"][day].erase(idx);
        deleted.insert(it->first);
        d.mine.erase(it);
      } else {
        nlohmann::json e = doc["days"][day][idx];
        doc["days"][day].erase(idx);
        std::string to = days[rng() % 4];
        doc["days"][to].push_back(e);
        it->second.first = to;
      }
    }
    doc["settings"]["dev" + std::to_string(who)] = step;
    d.write(doc.dump());
  };
  auto restartServer = [&](const std::function<void()>& whileStopped) {
    server.stop();
    whileStopped();
    ASSERT_TRUE(server.start());
    wire.setUpstream(server.url());
  };
  testing::TempDir backup{"brovik-backup-"};
  const char* dbFiles[] = {"sync.db", "sync.db-wal", "sync.db-shm"};
  const F lost[] = {F::status500AfterCommit, F::resetAfterCommit, F::cutAfterCommit};
  const char* crashSteps[] = {"pending", "put", "store", "base", "config"};
  int lostAnswers = 0, crashes = 0;
  bool faultArmed = false;  // an injected fault waits for an upload
  for (int step = 0; step < 300; ++step) {
    int who = static_cast<int>(rng() % 2);
    edit(devs[who], who, step);
    if (HasFatalFailure()) return;
    if (step % 50 == 25 && crashes < 5) {
      // Both sides changed, so the pass reaches every step: an upload, the
      // store taking the other's change, the agreed document and sync.json.
      Dev& d = devs[who];
      edit(devs[1 - who], 1 - who, step);
      if (HasFatalFailure()) return;
      SyncError e = devs[1 - who].sync();
      if (faultArmed && !e.isOk()) e = devs[1 - who].sync();
      faultArmed = false;
      ASSERT_TRUE(e.isOk()) << step << ": " << e.message;
      d.sy.reset();
      d.st.reset();
      ASSERT_TRUE(runProgramUntilCrash(d.dir.path, crashSteps[crashes++])) << step;
      d.open();
      continue;
    }
    if (rng() % 5 == 0) {
      if (!faultArmed && rng() % 4 == 0) {
        wire.inject("PUT /api/data", lost[lostAnswers++ % 3]);
        faultArmed = true;
      }
      SyncError e = devs[who].sy->syncNow(Deadline::in(20s));
      if (faultArmed && !e.isOk()) {
        faultArmed = false;
      } else {
        ASSERT_TRUE(e.isOk()) << step << ": " << e.message;
      }
    }
    if (step == 90 && restore) {
      // The backup: what the server holds now, and its files.
      Remote reader(server.url(), "kim", "pw-1234");
      for (const auto& [id, _] : entries(reader.get().first)) inBackup.insert(id);
      restartServer([&] {
        for (const char* f : dbFiles)
          if (fs::exists(serverDir / f)) fs::copy_file(serverDir / f, backup / f);
      });
    } else if (step == 150) {
      restartServer([] {});
    } else if (step == 210 && restore) {
      restartServer([&] {
        for (const char* f : dbFiles) {
          fs::remove(serverDir / f);
          if (fs::exists(backup / f)) fs::copy_file(backup / f, serverDir / f);
        }
      });
    }
  }
  if (faultArmed) {
    // Spent on an upload of its own, so the final rounds run clean.
    edit(devs[0], 0, 300);
    EXPECT_FALSE(devs[0].sync().isOk());
  }
  for (int who : {0, 1, 0}) {
    SyncError e = devs[who].sync();
    ASSERT_TRUE(e.isOk()) << e.message;
  }
  EXPECT_GE(lostAnswers, 3);

  std::string a = devs[0].text(), b = devs[1].text();
  EXPECT_TRUE(sameJSON(a, b));
  Remote other(wire.url(), "kim", "pw-1234");
  EXPECT_TRUE(sameJSON(other.get().first, a));
  nlohmann::json doc = nlohmann::json::parse(a);
  std::map<std::string, std::pair<std::string, int>> found, want;
  for (auto& [day, list] : doc["days"].items())
    for (auto& e : list) found[e["id"].get<std::string>()] = {day, e["mg"].get<int>()};
  for (auto& d : devs) want.insert(d.mine.begin(), d.mine.end());
  EXPECT_GT(want.size(), 20u);
  for (const auto& [id, where] : want) {
    auto it = found.find(id);
    if (it == found.end()) {
      ADD_FAILURE() << "lost: " << id;
    } else if (!restore) {
      EXPECT_EQ(it->second, where) << "an older value of " << id;
    }
  }
  for (const auto& [id, _] : found) {
    if (want.count(id)) continue;
    EXPECT_TRUE(deleted.count(id)) << "never created: " << id;
    if (!restore) {
      ADD_FAILURE() << "deleted, and brought back: " << id;
    }
  }
  if (restore) {
    EXPECT_FALSE(inBackup.empty());
  }
  EXPECT_TRUE(doc["settings"].contains("dev0") && doc["settings"].contains("dev1"));
}

TEST_F(Convergence, TwoDevicesConvergeThroughLostAnswersAndCrashes) { run(false); }

TEST_F(Convergence, TwoDevicesConvergeThroughARestoreLoseNothing) { run(true); }

}  // namespace
}  // namespace brovik
