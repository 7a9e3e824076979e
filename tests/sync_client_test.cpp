// The sync engine's side of the exchange against hostile answers, on both
// platforms: redirects that would carry the password, the session or the
// document elsewhere (another origin, the program's own local API), and huge
// error bodies.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>

#include "store/store.h"
#include "sync/protocol.h"
#include "tests/sync_testing.h"
#include "sync/syncer.h"
#include "tests/sync_fixtures.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#endif

namespace brovik {
namespace {

using namespace std::chrono_literals;

// The most memory the process has held so far.
size_t peakResident() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc{};
  K32GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
  return pmc.PeakWorkingSetSize;
#else
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
#endif
}

// Records every request that reaches it: another origin, or the local API
// that a redirect would aim at. Nothing should ever arrive.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;  // "METHOD /path cookie body"
  testing::StubServer stub{[this](Request& q, Response& r) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(q.method + " " + q.path + " " + q.header("Cookie") + " " + q.body);
    r.headers.emplace_back("Set-Cookie", "brovik_session=stolen");
    r.body = R"({"elsewhere":true})";
  }};
  std::vector<std::string> all() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
};

// A sync server whose answers the test chooses per path.
class SyncClient : public ::testing::Test {
 protected:
  void SetUp() override {
    st = openStore(dir.path).value();
    sy = newSyncer(dir.path, st);
  }
  void answer(std::string path, int status, std::string body, std::vector<std::pair<std::string, std::string>> h = {}) {
    std::lock_guard<std::mutex> lock(mu);
    answers[path] = Response{};
    answers[path].status = status;
    answers[path].body = std::move(body);
    answers[path].headers = std::move(h);
  }
  void link() {
    answer("/api/login", 200, "{}", {{"Set-Cookie", "brovik_session=tok"}});
    answer("/api/data", 200, R"({"settings":{"limit":300}})", {{"X-Rev", "1"}});
    ASSERT_TRUE(sy->login(Deadline::in(10s), server.url(), "kim", "pw-secret").isOk());
    ASSERT_TRUE(sy->syncNow(Deadline::in(10s)).isOk());
  }

  testing::KeyHome keys;
  testing::TempDir dir;
  std::mutex mu;
  std::map<std::string, Response> answers;
  testing::StubServer server{[this](Request& q, Response& r) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = answers.find(q.path);
    if (it == answers.end()) {
      r.status = 404;
      return;
    }
    r = it->second;
  }};
  std::shared_ptr<Store> st;
  std::shared_ptr<Syncer> sy;
};

std::string redirectMessage(int status) {
  return std::string(protocolmsg::kRedirect) + std::to_string(status) + std::string(protocolmsg::kRedirectEnd);
}

TEST_F(SyncClient, RedirectsAreNeverFollowed) {
  Recorder elsewhere;  // another origin; its /api/info plays the local API
  link();
  const std::string before = *st->snapshot().text;
  for (int status : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(status);
    // The login would carry the password to the other origin.
    answer("/api/login", status, "", {{"Location", elsewhere.stub.url() + "/api/login"}});
    Status s = sy->login(Deadline::in(10s), server.url(), "kim", "pw-secret");
    EXPECT_EQ(s.message(), redirectMessage(status));
    // A data read would carry the session and bring back what the local API
    // says as if it were the account's document.
    answer("/api/data", status, "", {{"Location", elsewhere.stub.url() + "/api/info"}});
    SyncError e = sy->syncNow(Deadline::in(10s));
    EXPECT_EQ(e.kind, SyncError::Kind::other);
    EXPECT_EQ(sy->status().state, SyncState::error);
    EXPECT_EQ(sy->status().message, redirectMessage(status));
    EXPECT_EQ(*st->snapshot().text, before);
  }
  EXPECT_TRUE(elsewhere.all().empty()) << elsewhere.all().front();
  // The refused logins left the account as it was.
  EXPECT_EQ(sy->status().server, server.url());
}

TEST_F(SyncClient, HugeErrorBodiesCostLittle) {
  link();
  // 8 MiB of '[': decoded as a document tree this took hundreds of MiB.
  std::string brackets(8u << 20, '[');
  answer("/api/login", 401, brackets);
  answer("/api/data", 500, brackets);
  const size_t peak = peakResident();
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(sy->login(Deadline::in(20s), server.url(), "kim", "pw").message(), "로그인하지 못했어요. (401)");
  EXPECT_EQ(sy->syncNow(Deadline::in(20s)).message, "서버 오류 (500): 기록을 받지 못했어요");
  // The server's own copy of the answer is already counted in `peak`.
  EXPECT_LT(peakResident() - peak, size_t{40} << 20);

  // An "error" text before the flood is still found when the body is whole;
  // a body cut at the limit is no JSON, so the fallback stands.
  std::string nested =
      R"({"error":"잠시 뒤에 다시 해 주세요.","x":)" + std::string(4000, '[') + std::string(4000, ']') + "}";
  answer("/api/login", 403, nested);
  EXPECT_EQ(sy->login(Deadline::in(20s), server.url(), "kim", "pw").message(), "잠시 뒤에 다시 해 주세요.");
  answer("/api/login", 403, R"({"error":"잘림","x":")" + std::string(100000, 'x') + "\"}");
  EXPECT_EQ(sy->login(Deadline::in(20s), server.url(), "kim", "pw").message(), "로그인하지 못했어요. (403)");
}

}  // namespace
}  // namespace brovik
