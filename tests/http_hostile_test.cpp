// The real program against broken and hostile clients, over raw loopback
// connections: framing, limits, deadlines, pipelining, and that a handful of
// slow clients cannot take the service from the page.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "net/http_client.h"
#include "net/http_server.h"
#include "platform/env.h"
#include "tests/program_child.h"
#include "tests/temp_dir.h"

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

// Reads from `c` until `n` answers have come (or 30 s have passed, or the
// program closed the connection); `watch` runs between reads.
std::vector<Answer> readAnswers(RawConnection& c, size_t n, const std::function<void()>& watch = {}) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  size_t have = 0;
  while ((have = parseAnswers(got).size()) < n && std::chrono::steady_clock::now() < end) {
    if (watch) watch();
    c.readUntil(got, "\x01", std::chrono::milliseconds(100));  // whatever comes within 100 ms
  }
  return parseAnswers(got);
}

class HostileClientTest : public ::testing::Test {
 protected:
  void TearDown() override {
    prog.stop();
    setEnv("BROVIK_HEADER_TIMEOUT_MS", "");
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

  std::string api() const { return "Host: " + prog.host() + "\r\nX-Brovik: " + prog.key() + "\r\n"; }

  ClientRequest request(std::string method, std::string path, std::string body = {}) {
    ClientRequest r;
    r.method = std::move(method);
    r.host = "127.0.0.1";
    r.port = prog.port();
    r.path = std::move(path);
    r.headers = {{"X-Brovik", prog.key()}};
    r.body = std::move(body);
    return r;
  }

  // A folder of its own per run: a program left running by an earlier,
  // stalled run keeps its folder locked.
  testing::TempDir dir{"brovik-hostile-"};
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
      // (an empty text is the empty document, kept as a page's base)
      {"body-less POST reaches the route", "POST /api/data HTTP/1.1\r\n" + api() + "Connection: close\r\n\r\n", 204},
      {"TRACE reaches the route", "TRACE /api/data HTTP/1.1\r\n" + api() + "Connection: close\r\n\r\n", 405},
      {"unknown method", "BREW /api/info HTTP/1.1\r\n" + api() + "Connection: close\r\n\r\n", 405},
      {"bad request line", "GET\r\n\r\n", 400},
      // The only transfer coding is a lone "chunked"; any other would leave
      // the body's end to a guess (and the body to be read as a next request).
      {"gzip coding", "PUT /api/data HTTP/1.1\r\n" + api() + "Transfer-Encoding: gzip\r\n\r\n{}", 400},
      {"identity coding", "PUT /api/data HTTP/1.1\r\n" + api() + "Transfer-Encoding: identity\r\n\r\n{}", 400},
      {"xchunked", "PUT /api/data HTTP/1.1\r\n" + api() + "Transfer-Encoding: xchunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400},
      {"a list of codings",
       "PUT /api/data HTTP/1.1\r\n" + api() + "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
      {"two coding fields",
       "PUT /api/data HTTP/1.1\r\n" + api() +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       400},
      // Nobody without the key makes the program read a body.
      {"body without the key", "PUT /api/data HTTP/1.1\r\nHost: " + prog.host() + "\r\nContent-Length: 9\r\n\r\n", 403},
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

  // An unreadable body is quoted in the answer only in part.
  auto bad = httpExchange(request("PUT", "/api/data", "{\"n\":1" + std::string(1 << 20, '0') + "}"));
  ASSERT_TRUE(bad.isOk()) << bad.message();
  EXPECT_EQ(bad->status, 400);
  EXPECT_LT(bad->body.size(), 300u) << bad->body.substr(0, 300);

  // None of them touched the stored document.
  auto got = httpExchange(request("GET", "/api/data"));
  ASSERT_TRUE(got.isOk());
  EXPECT_EQ(got->body, stored);
  // A chunked body still is one.
  auto c = parseAnswers(exchange("PUT /api/data HTTP/1.1\r\n" + api() +
                                 "Transfer-Encoding: Chunked \r\nConnection: close\r\n\r\n2\r\n{}\r\n0\r\n\r\n"));
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].status, 204);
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

// Local clients that try to keep the page out: each row holds 60 connections
// (more than the program serves at once, and more requests than it has
// workers) in one way; meanwhile a fresh
// connection's ping must be answered within a second, again and again, and
// the program keeps running.
TEST_F(HostileClientTest, NobodyCanKeepThePageOut) {
  start();
  std::string doc = "{\"pad\":\"" + std::string(4 << 20, 'p') + "\"}";
  auto big = request("PUT", "/api/data", doc);
  big.timeout = std::chrono::seconds(30);
  auto put = httpExchange(big);
  ASSERT_TRUE(put.isOk()) << put.message();
  // A sync server that takes connections and never answers: it listens, but
  // nobody serves.
  HttpServer mute;
  auto mutePort = mute.bind("127.0.0.1", 0);
  ASSERT_TRUE(mutePort.isOk()) << mutePort.message();
  const std::string login = "{\"server\":\"http://127.0.0.1:" + std::to_string(*mutePort) +
                            "\",\"username\":\"u\",\"password\":\"p\"}";
  const std::string nokey = "Host: 127.0.0.1:1\r\n";  // any Host, no key
  struct Attack {
    const char* name;
    std::string opening;  // sent on each connection, then nothing more
    std::string trickle;  // sent on each connection every round ("" none)
    std::string placed = {};  // what each connection has read once the attack is in place ("" nothing)
  } attacks[] = {
      {"the wedge: heads that never end, without the key", "GET / HTTP/1.1\r\n" + nokey, "X-A: b\r\n"},
      {"bodies announced and never sent, without the key",
       "PUT /api/data HTTP/1.1\r\n" + nokey + "Content-Length: 1000000\r\n\r\n{", ""},
      {"trickled bodies with the key", "PUT /api/data HTTP/1.1\r\n" + api() + "Content-Length: 1000000\r\n\r\n{", " "},
      {"answers never read", std::string(), "", "\r\n\r\n"},
      {"logins to a server that never answers",
       "POST /api/sync/login HTTP/1.1\r\n" + api() + "Content-Length: " + std::to_string(login.size()) + "\r\n\r\n" +
           login,
       ""},
      {"trickled logins", "POST /api/sync/login HTTP/1.1\r\n" + api() + "Content-Length: 100000\r\n\r\n{", " "},
  };
  // Forty requests for the 4 MiB document, pipelined and never read.
  for (int i = 0; i < 40; ++i) attacks[3].opening += "GET /api/data HTTP/1.1\r\n" + api() + "\r\n";
  for (const auto& a : attacks) {
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 60; ++i) {
      auto c = std::make_unique<RawConnection>();
      ASSERT_TRUE(c->connect(prog.port())) << a.name;
      c->send(a.opening.substr(0, 256 * 1024));  // the rest stays unsent when the program stops reading
      held.push_back(std::move(c));
    }
    // The attack is in place (its connections taken in and waiting, every
    // answer begun) before each ping: what is measured is the lock-out, not
    // the CPU the attack's first burst takes on a loaded machine.
    for (auto& c : held) {
      std::string got;
      if (!a.placed.empty()) c->readUntil(got, a.placed, 10s);  // false for a displaced connection
    }
    for (int round = 0; round < 3; ++round) {
      std::this_thread::sleep_for(300ms);
      for (auto& c : held)
        if (!a.trickle.empty()) c->send(a.trickle);
      auto ping = request("GET", "/api/ping");
      // A page locked out waits until some deadline (10 s or more); an
      // answered ping comes in milliseconds.
      ping.timeout = std::chrono::seconds(1);
      auto res = httpExchange(ping);
      ASSERT_TRUE(res.isOk()) << a.name << ", round " << round << ": " << res.message();
      EXPECT_EQ(res->status, 204) << a.name;
    }
  }
  EXPECT_TRUE(prog.running());
}

// Floods of the desktop endpoints, as from a page gone wrong: the threads
// and memory they cost stay bounded.
TEST_F(HostileClientTest, DesktopFloodsStayBounded) {
  start();
  RawConnection c;
  ASSERT_TRUE(c.connect(prog.port()));
  auto post = [&](const std::string& path, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\n" + api() + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           body;
  };
  const auto soon = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch() + std::chrono::hours(1))
                        .count();
  // 2,000 alarm ids: 64 are taken, the rest refused.
  std::string burst;
  for (int i = 0; i < 2000; ++i)
    burst += post("/api/alarm", "{\"id\":\"a" + std::to_string(i) + "\",\"at\":" + std::to_string(soon) + "}");
  ASSERT_TRUE(c.send(burst));
  auto answers = readAnswers(c, 2000);
  ASSERT_EQ(answers.size(), 2000u);
  int taken = 0, refused = 0;
  for (const auto& a : answers) {
    if (a.status == 204) ++taken;
    if (a.status == 429) ++refused;
  }
  EXPECT_EQ(taken, 64);
  EXPECT_EQ(refused, 2000 - 64);
  // Long ids and texts are refused.
  ASSERT_TRUE(c.send(
      post("/api/alarm", "{\"id\":\"" + std::string(60 * 1024, 'i') + "\",\"at\":" + std::to_string(soon) + "}") +
      post("/api/alarm", "{\"id\":\"t\",\"at\":1,\"text\":\"" + std::string(2000, 't') + "\"}")));
  answers = readAnswers(c, 2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status, 400);
  EXPECT_EQ(answers[1].status, 400);

  // 3,000 pins: one worker at a time.
  std::string pins;
  for (int i = 0; i < 3000; ++i) pins += post("/api/pin", i % 2 ? "{\"on\":true}" : "{\"on\":false}");
  const size_t rssBefore = prog.residentBytes();
  ASSERT_TRUE(c.send(pins));
  size_t most = 0;
  EXPECT_EQ(readAnswers(c, 3000, [&] { most = std::max(most, prog.threadCount()); }).size(), 3000u);
  EXPECT_LT(most, 64u) << "threads";
  EXPECT_LT(prog.threadCount(), 64u);
  if (rssBefore) {
    EXPECT_LT(prog.residentBytes(), rssBefore + 64 * 1024 * 1024);
  }
}

}  // namespace
}  // namespace brovik
