// The sync engine against a sync server on loopback, through a proxy that
// can answer chosen requests with faults.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/text.h"
#include "store/json.h"
#include "store/store.h"
#include "sync/protocol.h"
#include "sync/sync_testing.h"
#include "sync/syncer.h"
#include "tests/sync_server_linux.h"
#include "tests/silent_port_linux.h"
#include "tests/sync_fixtures.h"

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
  EXPECT_EQ(sy->status().State, SyncState::idle);
  SyncError e = sy->syncNow(Deadline::in(20s));
  ASSERT_TRUE(e.isOk()) << e.message;
  syncStatus s = sy->status();
  EXPECT_EQ(s.State, SyncState::ok);
  EXPECT_EQ(s.Username, "kim");
  EXPECT_GT(s.LastSync, 0);
  EXPECT_TRUE(sameJSON(local(), kUnion)) << local();
  auto [remoteDoc, rev] = other.get();
  EXPECT_TRUE(sameJSON(remoteDoc, kUnion)) << remoteDoc;
  EXPECT_TRUE(sameJSON(testing::slurp(dir / "sync-base.json"), kUnion));
  auto cfg = decodeConfig(testing::slurp(dir / "sync.json")).value();
  EXPECT_EQ(cfg.Rev, rev);
  EXPECT_EQ(cfg.Username, "kim");
  EXPECT_TRUE(cfg.Enabled);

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
  EXPECT_EQ(sy->status().State, SyncState::idle);
  proxy.resetCounts();
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  EXPECT_EQ(proxy.count("PUT /api/data"), 0);
}

TEST_F(SyncEngine, NothingChangedIsOneGetAndNoWrite) {
  pageWrite(kLocalDoc);
  link();
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  std::int64_t ver = st->version();
  std::int64_t last = sy->status().LastSync;
  std::this_thread::sleep_for(5ms);  // so the time of the sync can move
  proxy.resetCounts();
  ASSERT_TRUE(sy->syncNow(Deadline::in(20s)).isOk());
  EXPECT_EQ(proxy.count("GET /api/data"), 1);
  EXPECT_EQ(proxy.count("PUT /api/data"), 0);
  EXPECT_EQ(st->version(), ver);
  EXPECT_GT(sy->status().LastSync, last);
  EXPECT_EQ(sy->status().State, SyncState::ok);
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
  EXPECT_GT(sy->status().LocalVer, ver);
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
    return doc.find("\"late\"") != std::string::npos && sy->status().State == SyncState::ok;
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
  EXPECT_EQ(e.kind, SyncError::Login);
  syncStatus s = sy->status();
  EXPECT_EQ(s.State, SyncState::login);
  EXPECT_EQ(s.Message, "로그인이 만료됐어요. 다시 로그인해 주세요. 기록은 이 PC에 그대로 저장되고 있어요.");
  EXPECT_TRUE(s.Linked);
  auto cfg = decodeConfig(testing::slurp(dir / "sync.json")).value();
  EXPECT_TRUE(cfg.Token.empty());
  EXPECT_EQ(cfg.Username, "kim");
  // No token: no pass runs and nothing is sent.
  proxy.resetCounts();
  EXPECT_EQ(sy->syncNow(Deadline::in(5s)).kind, SyncError::Login);
  EXPECT_EQ(proxy.count("GET /api/data"), 0);
  // A restart stays in "login"; logging in again to the same account keeps
  // the agreed revision.
  open();
  EXPECT_EQ(sy->status().State, SyncState::login);
  link();
  EXPECT_EQ(sy->status().State, SyncState::idle);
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
  EXPECT_EQ(decodeConfig(testing::slurp(dir / "sync.json"))->Rev, other.get().second);

  pageWrite(R"({"days":{"2026-12-05":[{"id":"c","t":5,"mg":10}]}})");
  std::int64_t ver = st->version();
  std::string base = testing::slurp(dir / "sync-base.json");
  ASSERT_EQ(other.put(kServerDoc), 204);
  proxy.inject("PUT /api/data", {409, ""}, 5);
  SyncError e = sy->syncNow(Deadline::in(20s));
  EXPECT_EQ(e.kind, SyncError::Other);
  EXPECT_EQ(sy->status().State, SyncState::error);
  EXPECT_EQ(sy->status().Message, "다른 기기와 동시에 저장하고 있어요. 잠시 뒤 다시 시도할게요.");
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
    EXPECT_EQ(e.kind, SyncError::Other) << c.message;
    syncStatus s = sy->status();
    EXPECT_EQ(s.State, SyncState::error);
    if (!c.message.empty()) {
      EXPECT_EQ(s.Message, c.message);
    } else {
      EXPECT_FALSE(s.Message.empty());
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
  c.Server = url;
  ASSERT_TRUE(writeAtomic(p, encodeConfig(c)).isOk());
  open();
  SyncError e = sy->syncNow(Deadline::in(10s));
  EXPECT_TRUE(isNetErr(e)) << e.message;
  EXPECT_EQ(sy->status().State, SyncState::offline);
  EXPECT_EQ(sy->status().Message, "서버에 연결할 수 없어요. 연결되면 자동으로 동기화해요.");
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
  syncStatus st = sy->status();
  EXPECT_EQ(st.Server, stub.url() + "/prefix");
  EXPECT_EQ(st.Username, "kim.lee");
  ASSERT_TRUE(sy->syncNow(Deadline::in(10s)).isOk());
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(cookie, "brovik_session=second");

  // The real server refuses a wrong password with its own text.
  Status s = sy->login(Deadline::in(10s), proxy.url(), "kim", "wrong");
  EXPECT_FALSE(s.isOk());
  EXPECT_NE(s.message().find("("), 0u);
  EXPECT_FALSE(s.message().empty());
  EXPECT_EQ(sy->status().Username, "kim.lee") << "a refused login changes nothing";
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
  EXPECT_EQ(same.Rev, before.Rev);
  EXPECT_EQ(same.LastSync, before.LastSync);
  EXPECT_TRUE(fs::exists(dir / "sync-base.json"));
  ASSERT_TRUE(sy->login(Deadline::in(20s), proxy.url(), "lee", "pw-5678").isOk());
  auto other = decodeConfig(testing::slurp(dir / "sync.json")).value();
  EXPECT_EQ(other.Rev, 0);
  EXPECT_EQ(other.LastSync, 0);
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
  c.Server = hung.url();
  ASSERT_TRUE(writeAtomic(dir / "sync.json", encodeConfig(c)).isOk());
  open();
  ASSERT_EQ(sy->status().State, SyncState::idle);
  std::int64_t ver = st->version();
  auto start = std::chrono::steady_clock::now();
  Status s = sy->unlink(Deadline::in(60s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(s.isOk()) << s.message();
  EXPECT_LT(took, 8s);
  EXPECT_EQ(testing::slurp(dir / "sync.json"), "{\n \"enabled\": false,\n \"rev\": 0\n}");
  EXPECT_FALSE(fs::exists(dir / "sync-base.json"));
  syncStatus st2 = sy->status();
  EXPECT_EQ(st2.State, SyncState::off);
  EXPECT_FALSE(st2.Linked);
  EXPECT_EQ(st->version(), ver) << "local records stay";
  EXPECT_EQ(sy->syncNow(Deadline::in(1s)).kind, SyncError::Login);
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

#include <nlohmann/json.hpp>
#include <random>

namespace brovik {
namespace {

// Two devices on two data folders and one account make a few hundred random
// edits (adds, edits, deletes, moves between days), syncing now and then,
// with a server restart in the middle. Each device edits only the records it
// created, so no edit overrides another: in the end both hold the same
// document, and it holds every record that its creator did not delete, as
// that device last left it.
TEST_F(SyncEngine, TwoDevicesConverge) {
  struct Device {
    testing::TempDir dir;
    std::shared_ptr<Store> st;
    std::shared_ptr<Syncer> sy;
    std::map<std::string, std::pair<std::string, int>> mine;  // id -> (day, mg)
  };
  Device devs[2];
  for (auto& d : devs) {
    d.st = openStore(d.dir.path).value();
    d.sy = newSyncer(d.dir.path, d.st);
    ASSERT_TRUE(d.sy->login(Deadline::in(20s), proxy.url(), "kim", "pw-1234").isOk());
  }
  std::mt19937 rng(20261215);
  const char* days[] = {"2026-12-01", "2026-12-02", "2026-12-03", "2026-12-04"};
  auto edit = [&](Device& d, int who, int step) {
    nlohmann::json doc = nlohmann::json::parse(*d.st->snapshot().text);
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
      ASSERT_FALSE(day.empty()) << "device " << who << " lost its own " << it->first;
      if (op == 1) {
        int mg = static_cast<int>(rng() % 400);
        doc["days"][day][idx]["mg"] = mg;
        it->second.second = mg;
      } else if (op == 2) {
        doc["days"][day].erase(idx);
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
    ASSERT_TRUE(d.st->putFromUI(makeText(doc.dump())).isOk());
  };
  for (int step = 0; step < 300; ++step) {
    int who = static_cast<int>(rng() % 2);
    edit(devs[who], who, step);
    if (HasFatalFailure()) return;
    if (rng() % 5 == 0) {
      SyncError e = devs[who].sy->syncNow(Deadline::in(20s));
      ASSERT_TRUE(e.isOk()) << step << ": " << e.message;
    }
    if (step == 150) {
      server.stop();
      ASSERT_TRUE(server.start());
      proxy.setUpstream(server.url());
    }
  }
  for (int who : {0, 1, 0}) ASSERT_TRUE(devs[who].sy->syncNow(Deadline::in(20s)).isOk());

  std::string a = *devs[0].st->snapshot().text, b = *devs[1].st->snapshot().text;
  EXPECT_TRUE(sameJSON(a, b));
  nlohmann::json doc = nlohmann::json::parse(a);
  std::map<std::string, std::pair<std::string, int>> found, want;
  for (auto& [day, list] : doc["days"].items())
    for (auto& e : list) found[e["id"].get<std::string>()] = {day, e["mg"].get<int>()};
  for (auto& d : devs) want.insert(d.mine.begin(), d.mine.end());
  EXPECT_GT(want.size(), 20u);
  EXPECT_EQ(found, want);
  EXPECT_TRUE(doc["settings"].contains("dev0") && doc["settings"].contains("dev1"));
  Remote other(proxy.url(), "kim", "pw-1234");
  EXPECT_TRUE(sameJSON(other.get().first, a));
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
