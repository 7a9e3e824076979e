#include "net/http_server.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "net/http_client.h"

namespace brovik {
namespace {

// The quick handler answers what it takes on the spot; everything it declines,
// every request with a body and every escaped exception still gets its proper
// answer, and the connection goes on serving.
TEST(HttpServerQuickPath, DeclinedAndBodyRequestsReachTheHandler) {
  HttpServer server;
  auto port = server.bind("127.0.0.1", 0);
  ASSERT_TRUE(port.isOk()) << port.message();
  server.setHandler([](Request& q, Response& r) { r.plainText(200, "worker " + q.method + " " + q.body); });
  server.setQuickHandler([](Request& q, Response& r) {
    if (q.path == "/throw") throw std::runtime_error("boom");
    if (q.path != "/quick") return false;
    EXPECT_TRUE(q.body.empty()) << "a request with a body reached the quick handler";
    r.plainText(200, "quick " + q.method);
    return true;
  });
  std::thread serving([&server] { server.serve(); });

  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    const char* answer;
  } cases[] = {
      {"GET", "/quick", "", 200, "quick GET\n"},
      {"HEAD", "/quick", "", 200, ""},
      {"GET", "/other", "", 200, "worker GET \n"},
      {"POST", "/quick", "x", 200, "worker POST x\n"},
      {"GET", "/throw", "", 500, ""},
      {"GET", "/quick", "", 200, "quick GET\n"},  // still serving after the exception
  };
  for (const auto& c : cases) {
    ClientRequest req;
    req.method = c.method;
    req.host = "127.0.0.1";
    req.port = *port;
    req.path = c.path;
    req.body = c.body;
    auto res = httpExchange(req);
    ASSERT_TRUE(res.isOk()) << c.method << " " << c.path << ": " << res.message();
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res->body, c.answer) << c.method << " " << c.path;
  }
  server.shutdown(std::chrono::seconds(2));
  serving.join();
}

}  // namespace
}  // namespace brovik
