// brovik-server as a real process over the wire: the exchange the desktop
// program relies on, concurrent conditional writes, a kill in the middle of
// writes, and account names however typed. The command line's tests are in
// cli_test.cpp, the login's and the session's in auth_test.cpp.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server/auth.h"
#include "server/db.h"
#include "tests/server_fixture_linux.h"

namespace brovik {
namespace {

using namespace std::chrono_literals;
using testing::runServerTool;

TEST_P(EngineTest, TheExchange) {
  addUser("alice", "correct horse");
  Server s(target, logFile);
  ASSERT_TRUE(s.start());

  // Log in: the cookie carries 256 random bits and the browser-side flags.
  Response r = s.send("POST", "/api/login", R"({"password":"correct horse","username":"alice"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string setCookie = r.header("Set-Cookie");
  ASSERT_EQ(setCookie.rfind("brovik_session=", 0), 0u) << setCookie;
  std::string token = setCookie.substr(15, setCookie.find(';') - 15);
  EXPECT_EQ(token.size(), 43u);
  EXPECT_NE(setCookie.find("; HttpOnly"), std::string::npos);
  EXPECT_NE(setCookie.find("; SameSite=Strict"), std::string::npos);
  EXPECT_EQ(setCookie.find("Secure"), std::string::npos) << "plain HTTP";
  const std::string cookie = "brovik_session=" + token;
  EXPECT_NE(s.login("alice", "correct horse").substr(15), token) << "each login its own token";

  // A new account: {} at revision 0.
  r = s.send("GET", "/api/data", "", with(cookie));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(r.header("X-Rev"), "0");

  // Stored byte for byte: spacing, member order, escapes and number forms.
  const std::string doc = "{ \"z\": 1.50, \"a\":[\"\\u00e9\",\"한\"],\n \"t\":1e3 }";
  r = s.send("PUT", "/api/data", doc, with(cookie, {{"If-Match", "0"}}));
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.header("X-Rev"), "1");
  r = s.send("GET", "/api/data", "", with("theme=dark; " + cookie + "; x=y"));
  EXPECT_EQ(r.body, doc);
  EXPECT_EQ(r.header("X-Rev"), "1");

  // The largest document passes; one byte more does not.
  std::string big = "{\"p\":\"" + std::string(8 * 1024 * 1024 - 8, 'x') + "\"}";
  ASSERT_EQ(big.size(), 8u * 1024 * 1024);
  r = s.send("PUT", "/api/data", big, with(cookie, {{"If-Match", "1"}}));
  EXPECT_EQ(r.status, 204);
  r = s.send("GET", "/api/data", "", with(cookie));
  EXPECT_TRUE(r.body == big) << r.body.size();
  EXPECT_EQ(r.header("X-Rev"), "2");

  struct Case {
    const char* what;
    const char* method;
    const char* path;
    std::string body;
    Headers headers;
    int status;
  };
  const std::string cookieOther = "brovik_session=" + std::string(43, 'A');
  std::vector<Case> cases = {
      {"stale revision", "PUT", "/api/data", "{}", with(cookie, {{"If-Match", "1"}}), 409},
      {"revision ahead", "PUT", "/api/data", "{}", with(cookie, {{"If-Match", "7"}}), 409},
      {"no If-Match", "PUT", "/api/data", "{}", with(cookie), 428},
      {"quoted If-Match", "PUT", "/api/data", "{}", with(cookie, {{"If-Match", "\"2\""}}), 400},
      {"array body", "PUT", "/api/data", "[]", with(cookie, {{"If-Match", "2"}}), 400},
      {"empty body", "PUT", "/api/data", "", with(cookie, {{"If-Match", "2"}}), 400},
      {"null body", "PUT", "/api/data", "null", with(cookie, {{"If-Match", "2"}}), 400},
      {"spaced null body", "PUT", "/api/data", " null\n", with(cookie, {{"If-Match", "2"}}), 400},
      {"blank body", "PUT", "/api/data", " \r\n", with(cookie, {{"If-Match", "2"}}), 400},
      {"string body", "PUT", "/api/data", "\"{}\"", with(cookie, {{"If-Match", "2"}}), 400},
      {"torn body", "PUT", "/api/data", "{\"a\":", with(cookie, {{"If-Match", "2"}}), 400},
      {"trailing text", "PUT", "/api/data", "{} {}", with(cookie, {{"If-Match", "2"}}), 400},
      {"over 8 MiB", "PUT", "/api/data", big + " ", with(cookie, {{"If-Match", "2"}}), 413},
      {"far over 8 MiB", "PUT", "/api/data", big + std::string(4096, ' '), with(cookie, {{"If-Match", "2"}}), 413},
      {"no cookie GET", "GET", "/api/data", "", {{"X-Brovik", "1"}}, 401},
      {"no cookie PUT", "PUT", "/api/data", "{}", {{"X-Brovik", "1"}, {"If-Match", "2"}}, 401},
      {"unknown token", "GET", "/api/data", "", with(cookieOther), 401},
      {"malformed token", "GET", "/api/data", "", with("brovik_session=abc"), 401},
      {"no marker", "GET", "/api/data", "", {{"Cookie", cookie}}, 403},
      {"wrong marker", "GET", "/api/data", "", {{"X-Brovik", "2"}, {"Cookie", cookie}}, 403},
      {"longer marker",
       "POST",
       "/api/login",
       R"({"password":"correct horse","username":"alice"})",
       {{"X-Brovik", "11"}},
       403},
      {"login without marker", "POST", "/api/login", R"({"password":"correct horse","username":"alice"})", {}, 403},
      {"wrong password",
       "POST",
       "/api/login",
       R"({"password":"Correct horse","username":"alice"})",
       {{"X-Brovik", "1"}},
       401},
      {"unknown account",
       "POST",
       "/api/login",
       R"({"password":"correct horse","username":"mallory"})",
       {{"X-Brovik", "1"}},
       401},
      {"login not JSON", "POST", "/api/login", "username=alice", {{"X-Brovik", "1"}}, 400},
      {"login without password", "POST", "/api/login", R"({"username":"alice"})", {{"X-Brovik", "1"}}, 400},
      {"login with a number", "POST", "/api/login", R"({"password":1,"username":"alice"})", {{"X-Brovik", "1"}}, 400},
      {"unknown path", "GET", "/api/other", "", with(cookie), 404},
      {"GET login", "GET", "/api/login", "", with(cookie), 405},
      {"DELETE data", "DELETE", "/api/data", "", with(cookie), 405},
  };
  for (const auto& c : cases) {
    r = s.send(c.method, c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body.substr(0, 200);
    // Every refusal explains itself in a JSON "error" (but the transport
    // itself refuses bodies far over the limit before the server sees them).
    if (std::string_view(c.what) != "far over 8 MiB") {
      EXPECT_EQ(r.body.rfind("{\"error\":\"", 0), 0u) << c.what << ": " << r.body.substr(0, 200);
    }
  }
  r = s.send("PUT", "/api/data", "{}", with(cookie, {{"If-Match", "1"}}));
  EXPECT_EQ(r.header("X-Rev"), "2") << "a conflict tells the current revision";
  r = s.send("POST", "/api/login", R"({"password":"nope","username":"alice"})");
  EXPECT_EQ(r.body, "{\"error\":\"아이디 또는 비밀번호가 맞지 않아요.\"}");
  // A name as typed on another device: trimmed and lower-cased.
  EXPECT_FALSE(s.login("  ALICE ", "correct horse").empty());
  // Nothing refused changed the document.
  r = s.send("GET", "/api/data", "", with(cookie));
  EXPECT_EQ(r.header("X-Rev"), "2");
  EXPECT_TRUE(r.body == big);

  // Logging out ends that session only.
  std::string second = s.login("alice", "correct horse");
  r = s.send("POST", "/api/logout", "{}", with(cookie));
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(s.send("GET", "/api/data", "", with(cookie)).status, 401);
  EXPECT_EQ(s.send("GET", "/api/data", "", with(second)).status, 200);
  EXPECT_EQ(s.send("POST", "/api/logout", "{}", with(cookie)).status, 204) << "again: still fine";

  // The log: one line per request with method, path, status and account;
  // never a password, a token or a document.
  s.stop(SIGTERM);
  std::string log = s.log();
  EXPECT_NE(log.find(" POST /api/login 200 "), std::string::npos) << log;
  EXPECT_NE(log.find(" PUT /api/data 204 "), std::string::npos);
  EXPECT_NE(log.find("ms alice\n"), std::string::npos);
  EXPECT_EQ(log.find("correct horse"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("\\u00e9"), std::string::npos);
  EXPECT_EQ(log.find("xxxxxxxx"), std::string::npos);
}

// Many clients write with the same If-Match: each revision has exactly one
// winner, the others hear 409, and what is stored is what the winner sent.
TEST_P(EngineTest, ConditionalWriteRace) {
  addUser("alice", "pw-alice-1");
  Server s(target, logFile);
  ASSERT_TRUE(s.start());
  const std::string cookie = s.login("alice", "pw-alice-1");
  ASSERT_FALSE(cookie.empty());

  constexpr int kClients = 12, kRounds = 15;
  std::barrier sync(kClients);
  std::vector<std::vector<int>> status(kRounds, std::vector<int>(kClients));
  std::vector<std::vector<std::string>> revs(kRounds, std::vector<std::string>(kClients));
  auto docOf = [](int round, int client) {
    return "{\"round\":" + std::to_string(round) + ",\"client\":" + std::to_string(client) + ",\"pad\":\"" +
           std::string(1000 + client * 100, 'a' + client) + "\"}";
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&, c] {
      for (int round = 0; round < kRounds; ++round) {
        sync.arrive_and_wait();
        Response r = s.send("PUT", "/api/data", docOf(round, c), with(cookie, {{"If-Match", std::to_string(round)}}));
        if (r.status == -1)  // dropped before it was accepted (a loaded machine): send again
          r = s.send("PUT", "/api/data", docOf(round, c), with(cookie, {{"If-Match", std::to_string(round)}}));
        status[round][c] = r.status;
        revs[round][c] = r.header("X-Rev");
        sync.arrive_and_wait();
      }
    });
  for (auto& t : threads) t.join();

  int lastWinner = -1;
  for (int round = 0; round < kRounds; ++round) {
    int winners = 0;
    for (int c = 0; c < kClients; ++c) {
      if (status[round][c] == 204) {
        ++winners;
        lastWinner = c;
        EXPECT_EQ(revs[round][c], std::to_string(round + 1));
      } else {
        EXPECT_EQ(status[round][c], 409) << "round " << round << " client " << c;
      }
    }
    EXPECT_EQ(winners, 1) << "round " << round;
  }
  Response r = s.send("GET", "/api/data", "", with(cookie));
  EXPECT_EQ(r.header("X-Rev"), std::to_string(kRounds));
  EXPECT_EQ(r.body, docOf(kRounds - 1, lastWinner));
}

// The server is killed (SIGKILL) at random moments while a client writes;
// after each restart the document holds at least the last acknowledged
// revision, exactly as sent (or the one write in flight, complete).
TEST_F(ServerTest, KilledDuringWritesKeepsWhatItAcknowledged) {
  addUser("alice", "pw-alice-1");
  std::string cookie;
  auto docOf = [](long long seq) {
    size_t size = size_t{256} << (seq % 11);  // 256 bytes .. 256 KiB
    return "{\"seq\":" + std::to_string(seq) + ",\"pad\":\"" + std::string(size, static_cast<char>('a' + seq % 26)) +
           "\"}";
  };
  std::mt19937 rng(7);
  long long seq = 0;
  long long ackedRev = 0;
  std::string ackedDoc = "{}";
  int acknowledgedTotal = 0;
  for (int round = 0; round < 6; ++round) {
    Server s(db);
    ASSERT_TRUE(s.start());
    if (cookie.empty()) cookie = s.login("alice", "pw-alice-1");  // sessions survive restarts
    Response r = s.send("GET", "/api/data", "", with(cookie));
    ASSERT_EQ(r.status, 200) << "round " << round << ": " << r.body;
    long long rev = std::stoll(r.header("X-Rev"));
    // At most the one write that was in flight when the process died may
    // have landed without its answer.
    if (rev == ackedRev) {
      EXPECT_EQ(r.body, ackedDoc) << "round " << round;
    } else {
      ASSERT_EQ(rev, ackedRev + 1) << "round " << round;
      EXPECT_EQ(r.body, docOf(seq)) << "round " << round;
      ackedRev = rev;
      ackedDoc = r.body;
      ++seq;
    }

    std::atomic<bool> stop{false};
    std::thread writer([&] {
      while (!stop) {
        std::string doc = docOf(seq);
        Response w = s.send("PUT", "/api/data", doc, with(cookie, {{"If-Match", std::to_string(ackedRev)}}));
        if (w.status != 204) return;  // the process is gone
        ackedRev = std::stoll(w.header("X-Rev"));
        ackedDoc = std::move(doc);
        ++seq;
        ++acknowledgedTotal;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + rng() % 300));
    s.stop(SIGKILL);
    stop = true;
    writer.join();
  }
  EXPECT_GT(acknowledgedTotal, 6);
}

// The server's resident memory (VmRSS), in KiB.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// The server's open sockets (its listener among them).
int openSockets(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
    if (std::filesystem::read_symlink(e.path(), ec).string().rfind("socket:", 0) == 0) ++n;
  return n;
}

// A logged-in client opens many connections at once, each asking for its
// 8 MiB document and reading nothing: once answered, the connections beyond
// the limit go (each held a copy of the document until its write deadline),
// and the others are still served.
TEST_F(ServerTest, UnreadAnswersStayWithinTheConnectionLimit) {
  addUser("alice", "pw-alice-1");
  Server s(db);
  ASSERT_TRUE(s.start());
  const std::string cookie = s.login("alice", "pw-alice-1");
  ASSERT_FALSE(cookie.empty());
  const std::string doc = R"({"a":")" + std::string(8 * 1024 * 1024 - 16, 'x') + R"("})";
  ASSERT_EQ(s.send("PUT", "/api/data", doc, with(cookie, {{"If-Match", "0"}})).status, 204);
  const std::string get = "GET /api/data HTTP/1.1\r\nHost: x\r\nX-Brovik: 1\r\nCookie: " + cookie + "\r\n\r\n";
  // Plain sockets with a receive buffer made small before the connection
  // (the window it offers stays small): the answers wait at the server.
  std::vector<int> readers;
  for (int i = 0; i < 150; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    readers.push_back(fd);
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(s.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string two = get + get;
    ASSERT_EQ(::send(fd, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
    // Paced like clients over a network: each request is in a handler (never
    // displaced) by the time the next connection comes.
    std::this_thread::sleep_for(1ms);
  }
  int open = openSockets(s.pid());
  for (int i = 0; i < 200 && open > 40; ++i) {
    std::this_thread::sleep_for(100ms);
    open = openSockets(s.pid());
  }
  EXPECT_LE(open, 40) << "of 150 connections that read nothing";
  Response r = s.send("GET", "/api/data", "", with(cookie, {{"X-If-Head", std::string(32, '0')}}));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), doc.size());
  for (int fd : readers) ::close(fd);
}

TEST_F(ServerTest, AccountNamesAreOneNameHoweverTyped) {
  const std::string nfc = "\xED\x95\x9C\xEA\xB2\xB0";  // 한결, composed
  const std::string nfd = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xA7\xE1\x86\xAF";
  // Stored by an older version, which only lowered ASCII letters: a name
  // with a capital Ä, one in NFD, and two that are one name now.
  {
    auto old = server::Db::open(db.string());
    ASSERT_TRUE(old.isOk()) << old.message();
    auto hash = server::hashPassword("pw-old");
    ASSERT_TRUE(hash.isOk());
    for (const std::string& n :
         {std::string("\xC3\x84mile"), "o" + nfd, std::string("b\xC3\x84rbel"), std::string("b\xC3\xA4rbel")})
      ASSERT_TRUE((*old)->addUser(n, *hash, 1).isOk()) << n;
  }
  struct Add {
    std::string name;
    int exit;
  } adds[] = {
      {" " + nfc + " ", 0},
      {nfd, 1},  // the same name: exists already
      {"\xC3\x84LICE", 0},
      {"\xC3\xA4lice", 1},
      {"Stra\xC3\x9F"
       "e",
       0},
      {"STRASSE", 1},
      {"\xFF\xFE", 2},       // not UTF-8
      {"a\xED\xA0\x80", 2},  // a surrogate
      {"a\xE2\x80\x8B"
       "b",
       2},                  // a zero-width space
      {"\xEF\xBF\xBE", 2},  // a non-character
      {std::string(65, 'x'), 2},
      {"\xC3\xA9" + std::string(63, 'x'), 2},  // 65 bytes once composed
  };
  std::string err;
  for (const auto& a : adds)
    EXPECT_EQ(runServerTool({"adduser", a.name, "-db", db.string()}, "pw-new\n", &err), a.exit) << a.name << ": " << err;

  Server s(db);
  ASSERT_TRUE(s.start());
  EXPECT_NE(s.log().find("keeps its old name"), std::string::npos) << "two old names that are one now";
  struct Login {
    std::string name, password;
    int status;
  } logins[] = {
      {nfc, "pw-new", 200},
      {nfd, "pw-new", 200},
      {"\xC3\xA4lice", "pw-new", 200},
      {"\xC3\x84LICE", "pw-new", 200},
      {"strasse", "pw-new", 200},
      {"\xC3\x84MILE", "pw-old", 200},  // old accounts keep working
      {"\xC3\xA4mile", "pw-old", 200},
      {"O" + nfc, "pw-old", 200},
      {"B\xC3\x84RBEL", "pw-old", 200},
      {"\xC3\xA4lice", "wrong", 401},
  };
  for (const auto& l : logins)
    EXPECT_EQ(
        s.send("POST", "/api/login", R"({"password":")" + l.password + R"(","username":")" + l.name + R"("})").status,
        l.status)
        << l.name;

  // Names longer than any account's are refused before anything is counted
  // or hashed: 600 of them leave the memory flat and lock out no one.
  const long before = residentKiB(s.pid());
  const std::string longName(60000, 'n');
  for (int i = 0; i < 600; ++i) {
    std::string name = std::to_string(i) + longName;
    ASSERT_EQ(s.send("POST", "/api/login", R"({"password":"x","username":")" + name + R"("})").status, 401);
  }
  EXPECT_LT(residentKiB(s.pid()) - before, 8 * 1024);
  EXPECT_EQ(s.send("POST", "/api/login", "{\"password\":\"pw-new\",\"username\":\"\xC3\x84lice\"}").status, 200);
  EXPECT_EQ(s.log().find(longName.substr(0, 100)), std::string::npos) << "no flood in the log";
}

// Every EngineTest (here and in the other files) on both engines.
INSTANTIATE_TEST_SUITE_P(Engines, EngineTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace brovik
