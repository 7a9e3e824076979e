#include "localapi/sync_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "localapi/routes.h"
#include "store/store.h"
#include "tests/sync_testing.h"
#include "sync/syncer.h"
#include "tests/sync_fixtures.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;

class SyncRoutes : public ::testing::Test {
 protected:
  SyncRoutes() {
    Services sv;
    sv.host = "127.0.0.1:4242";
    sv.key = "k";
    sv.dataDir = dir.path;
    sv.store = openStore(dir.path).value();
    sv.syncer = newSyncer(dir.path, sv.store);
    sv.stop = &stop;
    handler = routes(std::move(sv));
  }
  Response call(std::string method, std::string path, std::string body = "") {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.headers = {{"Host", "127.0.0.1:4242"}, {"X-Brovik", "k"}};
    req.body = std::move(body);
    Response res;
    handler(req, res);
    return res;
  }
  static nlohmann::json json(const Response& r) { return nlohmann::json::parse(r.body, nullptr, false); }

  testing::KeyHome keys;
  testing::TempDir dir;
  StopSignal stop;
  Handler handler;
  // A server that lets anyone in and keeps no document.
  testing::StubServer server{[](Request& q, Response& r) {
    if (q.path == "/api/login") r.headers.emplace_back("Set-Cookie", "brovik_session=s3cr3t-session-token");
    r.body = "{}";
  }};
};

TEST_F(SyncRoutes, LoginBodiesAndAnswers) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"not json", 400, "잘못된 요청이에요."},
      {R"({"server":5})", 400, "잘못된 요청이에요."},
      {R"({"username":"kim","password":"pw"})", 400, "서버 주소를 입력해 주세요."},
      {R"({"server":"ftp://x","username":"kim","password":"pw"})", 400,
       "서버 주소를 https://sync.example.com 처럼 입력해 주세요."},
  };
  for (const auto& c : cases) {
    Response r = call("POST", "/api/sync/login", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json(r)["error"], c.error) << c.body;
  }
  // Capitalised member names are read like the lower-case ones.
  Response r =
      call("POST", "/api/sync/login", R"({"Server":")" + server.url() + R"(","Username":"Kim","Password":"pw"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto s = json(r);
  EXPECT_EQ(s["linked"], true);
  EXPECT_EQ(s["username"], "kim");
  EXPECT_EQ(s["enabled"], true);
  EXPECT_EQ(s["state"], "idle");
  EXPECT_EQ(r.body.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(testing::slurp(dir / "sync.json").find("s3cr3t"), std::string::npos);
  EXPECT_EQ(s.contains("insecure"), false) << "plain http to loopback is not flagged";
}

TEST_F(SyncRoutes, EnableNowAndUnlink) {
  // Not linked: "now" sends nothing and answers the status.
  Response r = call("POST", "/api/sync/now", "ignored");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(json(r)["state"], "off");

  r = call("POST", "/api/sync/enable", "{not json");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(r.body.empty());
  r = call("POST", "/api/sync/enable", R"({"on":true})");
  EXPECT_EQ(json(r)["enabled"], true);
  EXPECT_TRUE(fs::exists(dir / "sync.json")) << "switching creates sync.json";
  r = call("POST", "/api/sync/enable", "{}");
  EXPECT_EQ(json(r)["enabled"], false);

  ASSERT_EQ(call("POST", "/api/sync/login", R"({"server":")" + server.url() + R"(","username":"kim","password":"pw"})")
                .status,
            200);
  r = call("POST", "/api/sync/enable", R"({"on":false})");
  EXPECT_EQ(json(r)["state"], "paused");
  r = call("POST", "/api/sync/now");
  EXPECT_EQ(json(r)["state"], "paused");
  EXPECT_TRUE(json(r).contains("lastSync")) << "a pass on request runs even when automatic sync is off";
  r = call("POST", "/api/sync/enable", R"({"on":true})");
  EXPECT_EQ(json(r)["state"], "ok");

  // Saving the emptied configuration fails: 500 with the file error, while
  // the account is forgotten in memory all the same.
  fs::create_directory(dir / "sync.json.tmp");
  r = call("POST", "/api/sync/unlink");
  EXPECT_EQ(r.status, 500);
  EXPECT_FALSE(json(r)["error"].get<std::string>().empty());
  fs::remove(dir / "sync.json.tmp");
  r = call("POST", "/api/sync/unlink", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json(r)["state"], "off");
  EXPECT_EQ(json(r)["linked"], false);
}

// A flood of "now" and "unlink" against a server that hangs holds one worker
// each at most: the requests behind the first are answered at once.
TEST_F(SyncRoutes, RequestsBehindARunningPassAreAnsweredAtOnce) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  std::atomic<bool> enteredOnce{false};
  testing::StubServer slow{[&](Request& q, Response& r) {
    if (q.path == "/api/login") r.headers.emplace_back("Set-Cookie", "brovik_session=t");
    if (q.path == "/api/data" && !enteredOnce.exchange(true)) {
      entered.set_value();
      released.wait();
    }
    r.body = "{}";
  }};
  ASSERT_EQ(call("POST", "/api/sync/login", R"({"server":")" + slow.url() + R"(","username":"kim","password":"pw"})")
                .status,
            200);
  // The login starts the engine's own first pass only in a running loop;
  // here the first requested pass is the one that hangs.
  auto first = std::async(std::launch::async, [&] { return call("POST", "/api/sync/now"); });
  entered.get_future().wait();
  for (const char* path : {"/api/sync/now", "/api/sync/now"}) {
    Response r = call("POST", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(json(r)["state"], "syncing") << path;
  }
  // Of two unlinks, one waits for the pass and the other is answered at once
  // with the account still linked.
  auto unlinkA = std::async(std::launch::async, [&] { return call("POST", "/api/sync/unlink"); });
  auto unlinkB = std::async(std::launch::async, [&] { return call("POST", "/api/sync/unlink"); });
  auto ready = [](std::future<Response>& f) { return f.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready; };
  bool a = false, b = false;
  for (int i = 0; i < 500 && !a && !b; ++i) a = ready(unlinkA), b = ready(unlinkB);
  ASSERT_NE(a, b) << "exactly one unlink answered while the pass hangs";
  Response quick = (a ? unlinkA : unlinkB).get();
  EXPECT_EQ(quick.status, 200);
  EXPECT_EQ(json(quick)["linked"], true);
  release.set_value();
  EXPECT_EQ(first.get().status, 200);
  EXPECT_EQ(json((a ? unlinkB : unlinkA).get())["linked"], false);
}

TEST_F(SyncRoutes, MethodsAreTheRouteTablesBusiness) {
  EXPECT_EQ(call("GET", "/api/sync/now").status, 405);
  EXPECT_EQ(call("POST", "/api/sync").status, 405);
  EXPECT_EQ(call("GET", "/api/sync/login").status, 405);
}

}  // namespace
}  // namespace brovik
