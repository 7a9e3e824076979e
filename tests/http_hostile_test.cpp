// The real program against broken and hostile clients, over raw loopback
// connections: framing, limits, deadlines, pipelining, and that a handful of
// slow clients cannot take the service from the page.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "localapi/http_client.h"
#include "platform/env.h"
#include "tests/program_child.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RawConnection;
using testing::RunningProgram;

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
};

// Splits the bytes of one or more answers (each framed by Content-Length).
std::vector<Answer> parseAnswers(std::string bytes) {
  std::vector<Answer> out;
  while (bytes.rfind("HTTP/1.1 ", 0) == 0) {
    size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) break;
    Answer a;
    a.head = bytes.substr(0, end + 2);
    a.status = std::stoi(bytes.substr(9, 3));
    size_t len = 0;
    if (size_t cl = a.head.find("Content-Length: "); cl != std::string::npos) len = std::stoul(a.head.substr(cl + 16));
    a.body = bytes.substr(end + 4, len);
    bytes.erase(0, end + 4 + len);
    out.push_back(std::move(a));
  }
  return out;
}

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("brovik-hostile-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    prog.stop();
    setEnv("BROVIK_HEADER_TIMEOUT_MS", "");
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void start() { ASSERT_EQ(prog.start(dir / "data"), ""); }

  // Sends `raw` on a new connection and returns what came back until the
  // program closed the connection.
  std::string exchange(const std::string& raw, bool closeSend = false) {
    RawConnection c;
    EXPECT_TRUE(c.connect(prog.port()));
    c.send(raw);
    if (closeSend) c.shutdownSend();
    bool closed = false;
    std::string got = c.readUntilClosed(10s, &closed);
    EXPECT_TRUE(closed) << "the program ends the connection after: " << raw.substr(0, 80);
    return got;
  }

  std::string api() const { return "Host: " + prog.host() + "\r\nX-Brovik: 1\r\n"; }

  ClientRequest request(std::string method, std::string path, std::string body = {}) {
    ClientRequest r;
    r.method = std::move(method);
    r.host = "127.0.0.1";
    r.port = prog.port();
    r.path = std::move(path);
    r.headers = {{"X-Brovik", "1"}};
    r.body = std::move(body);
    return r;
  }

  fs::path dir;
  RunningProgram prog;
};

TEST_F(HostileClientTest, MalformedAndUnusualRequests) {
  start();
  const std::string stored = "{\"kept\":1}";
  auto put = httpExchange(request("PUT", "/api/data", stored));
  ASSERT_TRUE(put.isOk()) << put.message();
  ASSERT_EQ(put->status, 204);

  struct Case {
    const char* name;
    std::string raw;
    int status;
    bool closeSend = false;
  } cases[] = {
      // Answers are always whole: a range asks for nothing else.
      {"range",
       "GET / HTTP/1.1\r\nHost: " + prog.host() + "\r\nRange: bytes=100000-100999\r\nConnection: close\r\n\r\n", 200},
      {"non-numeric length", "PUT /api/data HTTP/1.1\r\n" + api() + "Content-Length: abc\r\n\r\n", 400},
      {"two lengths", "PUT /api/data HTTP/1.1\r\n" + api() + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}}", 400},
      {"length and chunked",
       "PUT /api/data HTTP/1.1\r\n" + api() +
           "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400},
      // Refused unread, whatever the path and headers.
      {"encoded body", "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nabcde",
       415},
      {"announced too long", "PUT /api/data HTTP/1.1\r\n" + api() + "Content-Length: 99999999999\r\n\r\n", 413},
      {"body ends early", "PUT /api/data HTTP/1.1\r\n" + api() + "Content-Length: 100\r\n\r\n{}", 413, true},
      {"body-less POST reaches the route", "POST /api/data HTTP/1.1\r\n" + api() + "Connection: close\r\n\r\n", 405},
      {"TRACE reaches the route", "TRACE /api/data HTTP/1.1\r\n" + api() + "Connection: close\r\n\r\n", 405},
      {"unknown method", "BREW /api/info HTTP/1.1\r\n" + api() + "Connection: close\r\n\r\n", 405},
      {"bad request line", "GET\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto answers = parseAnswers(exchange(c.raw, c.closeSend));
    ASSERT_EQ(answers.size(), 1u) << c.name;
    EXPECT_EQ(answers[0].status, c.status) << c.name << "\n" << answers[0].head;
    if (c.status == 200) {
      EXPECT_EQ(answers[0].head.find("Content-Range"), std::string::npos) << c.name;
      EXPECT_NE(answers[0].body.find("<title>Brovik</title>"), std::string::npos) << c.name;
    }
  }

  // None of them touched the stored document.
  auto got = httpExchange(request("GET", "/api/data"));
  ASSERT_TRUE(got.isOk());
  EXPECT_EQ(got->body, stored);
}

TEST_F(HostileClientTest, EmptyBodiesAndEmptyDocument) {
  start();
  // A body-less PUT stores the empty document (a valid one); a GET of it
  // then gets "Content-Length: 0" and the connection stays usable.
  RawConnection c;
  ASSERT_TRUE(c.connect(prog.port()));
  std::string got;
  ASSERT_TRUE(c.send("PUT /api/data HTTP/1.1\r\n" + api() + "\r\n"));
  ASSERT_TRUE(c.readUntil(got, "\r\n\r\n", 5s)) << got;
  EXPECT_EQ(parseAnswers(got).at(0).status, 204);
  for (int i = 0; i < 2; ++i) {
    got.clear();
    ASSERT_TRUE(c.send("GET /api/data HTTP/1.1\r\n" + api() + "\r\n"));
    ASSERT_TRUE(c.readUntil(got, "\r\n\r\n", 5s)) << got;
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
    EXPECT_NE(got.find("Content-Length: 0\r\n"), std::string::npos) << got;
  }
}

TEST_F(HostileClientTest, DataBodiesAreStoredWhateverTheirType) {
  start();
  // A form-typed body is not parsed as a form or cut at some smaller limit:
  // the data endpoint stores its bytes as they came.
  const std::string doc = "{\"note\":\"" + std::string(20000, 'n') + "\"}";
  auto put = request("PUT", "/api/data", doc);
  put.contentType = "application/x-www-form-urlencoded";
  auto res = httpExchange(put);
  ASSERT_TRUE(res.isOk()) << res.message();
  EXPECT_EQ(res->status, 204);
  res = httpExchange(request("GET", "/api/data"));
  ASSERT_TRUE(res.isOk());
  EXPECT_EQ(res->body, doc);
}

TEST_F(HostileClientTest, PipelinedRequestsAreAnsweredInOrder) {
  start();
  std::string raw = "GET /api/ping HTTP/1.1\r\n" + api() + "\r\n" +  //
                    "GET /api/info HTTP/1.1\r\n" + api() + "\r\n" +  //
                    "PUT /api/data HTTP/1.1\r\n" + api() + "Content-Length: 2\r\n\r\n{}" +
                    "GET /api/nothing HTTP/1.1\r\n" + api() + "Connection: close\r\n\r\n";
  auto answers = parseAnswers(exchange(raw));
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0].status, 204);
  EXPECT_EQ(answers[1].status, 200);
  EXPECT_NE(answers[1].body.find("\"version\""), std::string::npos);
  EXPECT_EQ(answers[2].status, 204);
  EXPECT_EQ(answers[3].status, 404);
}

TEST_F(HostileClientTest, LargeBodiesAndHeadsKeepMemoryBounded) {
  start();
  const size_t before = prog.residentBytes();
  const std::string mib(1 << 20, ' ');
  char chunkHead[32];
  std::snprintf(chunkHead, sizeof chunkHead, "%zx\r\n", mib.size());

  // A chunked body is held to the limit while it is read: 64 MiB offered.
  {
    RawConnection c;
    ASSERT_TRUE(c.connect(prog.port()));
    c.send("PUT /api/data HTTP/1.1\r\n" + api() + "Transfer-Encoding: chunked\r\n\r\n");
    for (int i = 0; i < 64 && c.send(std::string(chunkHead) + mib + "\r\n"); ++i) {
    }
    auto answers = parseAnswers(c.readUntilClosed(10s));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 413);
    EXPECT_EQ(answers[0].body, "Request Entity Too Large\n");
  }
  // A head of 64 MiB of header lines, and one endless header line.
  for (const std::string& line : {std::string("X-Filler: ") + std::string(1000, 'a') + "\r\n", std::string(mib)}) {
    RawConnection c;
    ASSERT_TRUE(c.connect(prog.port()));
    c.send("GET /api/info HTTP/1.1\r\n" + api());
    std::string block;
    while (block.size() < mib.size()) block += line;
    for (int i = 0; i < 64 && c.send(block); ++i) {
    }
    auto answers = parseAnswers(c.readUntilClosed(10s));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 431);
  }
  const size_t after = prog.residentBytes();
  if (before && after) {
    EXPECT_LT(after, before + 32 * 1024 * 1024) << "resident " << before << " -> " << after;
  }

  // And the service goes on.
  auto ping = httpExchange(request("GET", "/api/ping"));
  ASSERT_TRUE(ping.isOk()) << ping.message();
  EXPECT_EQ(ping->status, 204);
}

TEST_F(HostileClientTest, TrickledHeadIsCutAtTheDeadline) {
  setEnv("BROVIK_HEADER_TIMEOUT_MS", "700");
  start();
  RawConnection c;
  ASSERT_TRUE(c.connect(prog.port()));
  const std::string head = "GET /api/info HTTP/1.1\r\n" + api() + "X-Slow: " + std::string(100, 'x') + "\r\n\r\n";
  // One byte every 50 ms: each read comes long before any idle limit, but the
  // whole head would take over 7 s. The program must close well before that.
  size_t sent = 0;
  auto begun = std::chrono::steady_clock::now();
  while (sent < head.size() && c.send(head.substr(sent, 1))) {
    ++sent;
    std::string got;
    if (c.readUntil(got, "\n", 50ms) || !got.empty()) break;
  }
  bool closed = false;
  std::string got = c.readUntilClosed(3s, &closed);
  EXPECT_LT(sent, head.size())
      << "the head was read whole after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count()
      << " ms";
  EXPECT_TRUE(closed);
  EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos);
}

TEST_F(HostileClientTest, SlowClientsDoNotStarveThePing) {
  start();
  // A large document for clients that ask for it and never read.
  std::string doc = "{\"pad\":\"" + std::string(4 << 20, 'p') + "\"}";
  auto big = request("PUT", "/api/data", doc);
  big.timeout = std::chrono::seconds(30);  // a loaded machine under Wine writes 4 MiB slowly
  auto put = httpExchange(big);
  ASSERT_TRUE(put.isOk()) << put.message();
  ASSERT_EQ(put->status, 204);

  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 12; ++i) {
    auto c = std::make_unique<RawConnection>();
    ASSERT_TRUE(c->connect(prog.port()));
    if (i % 2 == 0)
      c->send("GET /api/info HTTP/1.1\r\n" + api() + "X-Slow: 1");  // a head that never ends
    else
      c->send("GET /api/data HTTP/1.1\r\n" + api() + "\r\n");  // an answer that is never read
    slow.push_back(std::move(c));
  }
  std::this_thread::sleep_for(200ms);  // let the program take them all in
  for (int i = 0; i < 5; ++i) {
    auto ping = httpExchange(request("GET", "/api/ping"));
    ASSERT_TRUE(ping.isOk()) << "ping " << i << ": " << ping.message();
    EXPECT_EQ(ping->status, 204);
  }
}

}  // namespace
}  // namespace brovik
