/*
 * Runs sendRequest against a local stub server, with no mock of the HTTP library, so the same
 * expectations hold for either platform's client. The cases cover a full exchange with a body cut
 * at the limit, a server that answers too late, and addresses that give no answer.
 */
#include "net/httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/sync_fixtures.h"

namespace brovik {
namespace {

using namespace std::chrono_literals;

TEST(HttpClient, SendsAndReadsAnswers) {
  testing::StubServer stub([](Request& q, Response& r) {
    if (q.path == "/big") {
      // 4096 bytes more than the 8 MiB the client reads by default, so the end of the body has to
      // be cut off.
      r.body.assign((8u << 20) + 4096, 'x');
      return;
    }
    r.status = 201;
    r.headers = {{"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Rev", "7"}};
    r.body = q.method + " " + q.header("X-Test") + " " + q.header("Content-Type") + " " + q.body;
  });
  OutRequest o;
  o.method = "PUT";
  o.url = stub.url() + "/echo";
  o.headers = {{"X-Test", "yes"}, {"Content-Type", "application/json"}};
  o.body = "{\"k\":1}";
  o.hasBody = true;
  OutResponse r = sendRequest(o);
  ASSERT_TRUE(r.error.isOk()) << r.error.message();
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, "PUT yes application/json {\"k\":1}");
  EXPECT_EQ(r.header("x-rev"), "7");
  int cookies = 0;
  // Repeated headers must stay separate entries: the comparison adds 1 for each, giving 2 here.
  for (const auto& [k, v] : r.headers) cookies += k == "Set-Cookie";
  EXPECT_EQ(cookies, 2);

  // Only 8 MiB of an answer are read, without an error.
  o = OutRequest{};
  o.url = stub.url() + "/big";
  r = sendRequest(o);
  EXPECT_TRUE(r.error.isOk()) << r.error.message();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 8u << 20);
}

TEST(HttpClient, DeadlineAndStopEndAHungExchange) {
  // Declared before the stub, whose handler reads it, so it outlives the stub. Unreleased, the
  // handler gives up after 400 waits of 10 ms, about 4 s.
  std::atomic<bool> release{false};
  testing::StubServer stub([&](Request&, Response& r) {
    for (int i = 0; i < 400 && !release; ++i) std::this_thread::sleep_for(10ms);
    r.body = "late";
  });
  OutRequest o;
  o.url = stub.url() + "/slow";
  o.deadline = Deadline::in(300ms);
  OutResponse r = sendRequest(o);
  EXPECT_FALSE(r.error.isOk());
  EXPECT_FALSE(r.answered);

  StopSignal stop;
  // With no time limit from the caller, the signal raised after 200 ms is what ends this exchange
  // before the late answer.
  o.deadline = Deadline{Deadline::Clock::time_point::max(), &stop};
  std::thread raiser([&] {
    std::this_thread::sleep_for(200ms);
    stop.raise();
  });
  r = sendRequest(o);
  raiser.join();
  EXPECT_FALSE(r.error.isOk());
  EXPECT_NE(r.error.message().find("cancel"), std::string::npos) << r.error.message();

  // An expired deadline sends nothing at all.
  o.deadline = Deadline::in(-1s);
  EXPECT_FALSE(sendRequest(o).error.isOk());
  release = true;
}

// The ftp address fails on its scheme, before a connection is tried.
TEST(HttpClient, RefusedAndBadAddresses) {
  for (const char* url : {"http://127.0.0.1:1/x", "ftp://127.0.0.1/x", "https://127.0.0.1:1/x"}) {
    OutRequest o;
    o.url = url;
    o.deadline = Deadline::in(5s);
    OutResponse r = sendRequest(o);
    EXPECT_FALSE(r.error.isOk()) << url;
    EXPECT_FALSE(r.answered) << url;
  }
}

}  // namespace
}  // namespace brovik
