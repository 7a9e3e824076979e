// brovik-server as a real process over the wire: the exchange the desktop
// program relies on, the account commands, concurrent conditional writes, a
// kill in the middle of writes, and the login throttle.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "net/http_client.h"
#include "server/auth.h"
#include "server/db.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A run of the program; `input` goes to its standard input. Returns the exit
// code, with standard error in `err`.
int runTool(const std::vector<std::string>& args, const std::string& input, std::string* err = nullptr) {
  int in[2];
  if (pipe(in) != 0) return -1;
  char errPath[] = "/tmp/brovik-tool-XXXXXX";
  int errFd = mkstemp(errPath);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(errFd, 2);
    close(in[1]);
    std::vector<char*> argv{const_cast<char*>(BROVIK_SERVER_PROGRAM)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(BROVIK_SERVER_PROGRAM, argv.data());
    _exit(127);
  }
  close(in[0]);
  // The program may end before it reads (a usage error): no SIGPIPE then.
  signal(SIGPIPE, SIG_IGN);
  (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (err) {
    std::ifstream f(errPath);
    std::stringstream ss;
    ss << f.rdbuf();
    *err = ss.str();
  }
  close(errFd);
  unlink(errPath);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A serving brovik-server on 127.0.0.1 at a port the system picks.
class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { kill(SIGKILL); }

  // Starts the server and waits for its "listening on" line.
  bool start(const fs::path& db, std::vector<std::string> extra = {}) {
    errFile = db.string() + ".log";
    int out[2];
    if (pipe(out) != 0) return false;
    pid = fork();
    if (pid == 0) {
      int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(fd, 2);
      dup2(out[1], 1);
      close(out[0]);
      std::vector<std::string> args{"serve", "-listen", "127.0.0.1:0", "-db", db.string()};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv{const_cast<char*>(BROVIK_SERVER_PROGRAM)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(BROVIK_SERVER_PROGRAM, argv.data());
      _exit(127);
    }
    close(out[1]);
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    if (line.rfind("listening on http://", 0) != 0) return false;
    port = std::stoi(line.substr(line.rfind(':') + 1));
    return true;
  }

  void kill(int sig) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    wait();
  }
  // The exit code (128 + signal when killed).
  int wait() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string log() const {
    std::ifstream f(errFile);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  Response send(const std::string& method, const std::string& path, const std::string& body = "",
                std::vector<std::pair<std::string, std::string>> headers = {{"X-Brovik", "1"}}) const {
    ClientRequest r;
    r.method = method;
    r.host = "127.0.0.1";
    r.port = port;
    r.path = path;
    r.headers = std::move(headers);
    r.body = body;
    if (!body.empty()) r.contentType = "application/json";
    r.timeout = 20s;
    auto res = httpExchange(r);
    if (!res.isOk()) {
      Response failed;
      failed.status = -1;
      failed.body = res.message();
      return failed;
    }
    return std::move(*res);
  }

  // Logs in and returns the Cookie header value, or "" on failure.
  std::string login(const std::string& user, const std::string& password) const {
    Response r = send("POST", "/api/login", R"({"password":")" + password + R"(","username":")" + user + R"("})");
    std::string c = r.header("Set-Cookie");
    if (r.status != 200 || c.empty()) return {};
    return c.substr(0, c.find(';'));
  }

  pid_t pid = -1;
  int port = 0;
  std::string errFile;
};

using Headers = std::vector<std::pair<std::string, std::string>>;
Headers with(const std::string& cookie, Headers more = {}) {
  Headers h{{"X-Brovik", "1"}, {"Cookie", cookie}};
  h.insert(h.end(), more.begin(), more.end());
  return h;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("brovik-server-" + std::to_string(getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    db = dir / "sync.db";
  }
  void TearDown() override { fs::remove_all(dir); }

  void addUser(const std::string& name, const std::string& password) {
    std::string err;
    ASSERT_EQ(runTool({"adduser", name, "-db", db.string()}, password + "\n", &err), 0) << err;
  }

  fs::path dir, db;
};

TEST_F(ServerTest, AccountCommands) {
  std::string err;
  addUser("Alice ", "pw-alice-1");  // stored trimmed, in lower case
  EXPECT_EQ(runTool({"adduser", "alice", "-db", db.string()}, "x\n", &err), 1);
  EXPECT_NE(err.find("exists"), std::string::npos) << err;
  EXPECT_EQ(runTool({"adduser", "bob", "-db", db.string()}, "", &err), 1) << "no password on stdin";
  EXPECT_EQ(runTool({"adduser", "bob", "-db", db.string()}, "\n", &err), 1) << "empty password";
  EXPECT_EQ(runTool({"adduser", "b ob", "-db", db.string()}, "pw\n", &err), 2);
  EXPECT_EQ(runTool({"adduser", "bob"}, "pw\n", &err), 2) << "no -db";
  EXPECT_EQ(runTool({"passwd", "nobody", "-db", db.string()}, "pw\n", &err), 1);
  EXPECT_EQ(runTool({"deluser", "nobody", "-db", db.string()}, "", &err), 1);
  EXPECT_EQ(runTool({"frobnicate", "-db", db.string()}, "", &err), 2);
  EXPECT_EQ(fs::status(db).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  ServerProcess s;
  ASSERT_TRUE(s.start(db));
  std::string cookie = s.login("alice", "pw-alice-1");
  ASSERT_FALSE(cookie.empty());
  ASSERT_EQ(s.send("GET", "/api/data", "", with(cookie)).status, 200);

  // A new password ends every session at once, also while serving.
  ASSERT_EQ(runTool({"passwd", "alice", "-db", db.string()}, "pw-alice-2\n", &err), 0) << err;
  EXPECT_EQ(s.send("GET", "/api/data", "", with(cookie)).status, 401);
  EXPECT_TRUE(s.login("alice", "pw-alice-1").empty());
  cookie = s.login("alice", "pw-alice-2");
  ASSERT_FALSE(cookie.empty());
  ASSERT_EQ(s.send("PUT", "/api/data", "{\"n\":1}", with(cookie, {{"If-Match", "0"}})).status, 204);

  err.clear();
  std::string listed;
  {
    // `users` lists on standard output; read it through a file.
    fs::path out = dir / "users.txt";
    std::string cmd = std::string(BROVIK_SERVER_PROGRAM) + " users -db " + db.string() + " > " + out.string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    listed = ss.str();
  }
  EXPECT_EQ(listed.rfind("alice\trev 1\t7 bytes\tsince ", 0), 0u) << listed;

  ASSERT_EQ(runTool({"deluser", "alice", "-db", db.string()}, "", &err), 0) << err;
  EXPECT_EQ(s.send("GET", "/api/data", "", with(cookie)).status, 401);
  EXPECT_TRUE(s.login("alice", "pw-alice-2").empty());
}

TEST_F(ServerTest, TheExchange) {
  addUser("alice", "correct horse");
  ServerProcess s;
  ASSERT_TRUE(s.start(db));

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
  s.kill(SIGTERM);
  std::string log = s.log();
  EXPECT_NE(log.find(" POST /api/login 200 "), std::string::npos) << log;
  EXPECT_NE(log.find(" PUT /api/data 204 "), std::string::npos);
  EXPECT_NE(log.find("ms alice\n"), std::string::npos);
  EXPECT_EQ(log.find("correct horse"), std::string::npos);
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("\\u00e9"), std::string::npos);
  EXPECT_EQ(log.find("xxxxxxxx"), std::string::npos);
}

TEST_F(ServerTest, SessionsExpireUnlessUsed) {
  addUser("alice", "pw-alice-1");
  ServerProcess s;
  ASSERT_TRUE(s.start(db, {"-session-ttl", "1s"}));
  std::string idle = s.login("alice", "pw-alice-1");
  std::string busy = s.login("alice", "pw-alice-1");
  ASSERT_FALSE(idle.empty());
  // The busy session is used every 250 ms and so slides on; the idle one
  // runs out after its second.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(250ms);
    ASSERT_EQ(s.send("GET", "/api/data", "", with(busy)).status, 200) << i;
  }
  Response r = s.send("GET", "/api/data", "", with(idle));
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, "{\"error\":\"다시 로그인해 주세요.\"}");
  EXPECT_EQ(s.send("PUT", "/api/data", "{}", with(idle, {{"If-Match", "0"}})).status, 401);
}

// Many clients write with the same If-Match: each revision has exactly one
// winner, the others hear 409, and what is stored is what the winner sent.
TEST_F(ServerTest, ConditionalWriteRace) {
  addUser("alice", "pw-alice-1");
  ServerProcess s;
  ASSERT_TRUE(s.start(db));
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
    ServerProcess s;
    ASSERT_TRUE(s.start(db));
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
    s.kill(SIGKILL);
    stop = true;
    writer.join();
  }
  EXPECT_GT(acknowledgedTotal, 6);
}

// After five failures in a row an account is locked for a while (the right
// password too is refused then, without being checked); once the delay has
// passed the right password logs in.
TEST_F(ServerTest, LoginThrottle) {
  addUser("alice", "pw-alice-1");
  addUser("bob", "pw-bob-1");
  ServerProcess s;
  ASSERT_TRUE(s.start(db, {"-login-delay", "400ms", "-real-ip-header", "X-Real-IP"}));
  auto login = [&](const std::string& user, const std::string& pw, const std::string& ip) {
    return s.send("POST", "/api/login", R"({"password":")" + pw + R"(","username":")" + user + R"("})",
                  {{"X-Brovik", "1"}, {"X-Real-IP", ip}});
  };
  // Typos cost nothing: four failures, then success, then four again.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("alice", "typo", "10.0.0.1").status, 401);
  EXPECT_EQ(login("alice", "pw-alice-1", "10.0.0.1").status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(login("alice", "typo", "10.0.0.2").status, 401);
  EXPECT_EQ(login("alice", "typo", "10.0.0.3").status, 401);  // the fifth in a row for the account
  Response r = login("alice", "pw-alice-1", "10.0.0.4");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header("Retry-After"), "1");
  EXPECT_NE(r.body.find("로그인 시도가 너무 많아요."), std::string::npos) << r.body;
  EXPECT_EQ(login("bob", "pw-bob-1", "10.0.0.4").status, 200) << "other accounts go on";

  auto waitUntilAccepted = [&](const std::string& user, const std::string& pw, const std::string& ip) {
    for (int i = 0; i < 100; ++i) {
      Response a = login(user, pw, ip);
      if (a.status != 429) return a.status;
      std::this_thread::sleep_for(50ms);
    }
    return 429;
  };
  EXPECT_EQ(waitUntilAccepted("alice", "pw-alice-1", "10.0.0.4"), 200);

  // A burst of parallel guesses is checked one after another: the throttle
  // sees each failure before the next guess (without that, all twenty would
  // be checked before the first failure was counted).
  addUser("carol", "pw-carol-1");
  std::vector<std::thread> burst;
  std::atomic<int> refused{0}, checked{0};
  for (int i = 0; i < 20; ++i)
    burst.emplace_back([&, i] {
      Response a = login("carol", "guess" + std::to_string(i), "10.1.0." + std::to_string(i));
      // A connection the loaded machine dropped before it was accepted is
      // sent again; that says nothing about the throttle.
      for (int retry = 0; retry < 3 && a.status == -1; ++retry)
        a = login("carol", "guess" + std::to_string(i), "10.1.0." + std::to_string(i));
      int st = a.status;
      (st == 401 ? checked : refused) += 1;
      EXPECT_TRUE(st == 401 || st == 429) << st << " " << a.body;
    });
  for (auto& t : burst) t.join();
  EXPECT_LE(checked.load(), 7);
  EXPECT_GE(refused.load(), 13);

  // Per address: one address guessing at many names is locked for all of
  // them, while other addresses go on.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("user" + std::to_string(i), "guess", "10.9.9.9").status, 401);
  EXPECT_EQ(login("bob", "pw-bob-1", "10.9.9.9").status, 429);
  EXPECT_EQ(login("bob", "pw-bob-1", "10.0.0.5").status, 200);
  EXPECT_EQ(waitUntilAccepted("bob", "pw-bob-1", "10.9.9.9"), 200);
}

TEST_F(ServerTest, StopsOnSigtermAndWarnsAboutPlainPublicHttp) {
  addUser("alice", "pw-alice-1");
  ServerProcess s;
  ASSERT_TRUE(s.start(db));
  ASSERT_FALSE(s.login("alice", "pw-alice-1").empty());
  ::kill(s.pid, SIGTERM);
  EXPECT_EQ(s.wait(), 0);
  EXPECT_NE(s.log().find("stopped"), std::string::npos);
  EXPECT_EQ(s.log().find("WARNING"), std::string::npos) << "loopback is fine";
  EXPECT_NE(s.log().find(" 127.0.0.1 POST /api/login 200 "), std::string::npos) << s.log();

  // Started again at the port it had, as a service is.
  ServerProcess again;
  ASSERT_TRUE(again.start(db, {"-listen", "127.0.0.1:" + std::to_string(s.port)}));
  EXPECT_EQ(again.port, s.port);
  EXPECT_FALSE(again.login("alice", "pw-alice-1").empty());
  // Loopback without a proxy header counts per account only: guesses at
  // other names from this machine do not lock alice out.
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(again.login("nobody" + std::to_string(i), "guess").empty());
  EXPECT_FALSE(again.login("alice", "pw-alice-1").empty());
  // The port is taken now: a second server says so and ends.
  std::string err;
  EXPECT_EQ(runTool({"serve", "-listen", "127.0.0.1:" + std::to_string(s.port), "-db", db.string()}, "", &err), 1);
  EXPECT_NE(err.find(std::to_string(s.port)), std::string::npos) << err;
  std::string cookie = again.login("alice", "pw-alice-1");
  ASSERT_EQ(again.send("PUT", "/api/data", "{\"kept\":1}", with(cookie, {{"If-Match", "0"}})).status, 204);
  again.kill(SIGTERM);
  // After the stop the database file alone holds everything (a plain copy
  // is a complete backup): the write-ahead log was folded in.
  fs::copy_file(db, dir / "copy.db");
  auto copy = server::Db::open((dir / "copy.db").string());
  ASSERT_TRUE(copy.isOk()) << copy.message();
  auto users = (*copy)->users();
  ASSERT_TRUE(users.isOk());
  ASSERT_EQ(users->size(), 1u);
  EXPECT_EQ((*users)[0].rev, 1);

  // Listening on every interface without TLS: a warning before serving.
  ServerProcess all;
  ASSERT_TRUE(all.start(db, {"-listen", "0.0.0.0:0"}));
  all.kill(SIGTERM);
  EXPECT_NE(all.log().find("WARNING: plain HTTP on 0.0.0.0"), std::string::npos) << all.log();
}

// The server's resident memory (VmRSS), in KiB.
long residentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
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
    EXPECT_EQ(runTool({"adduser", a.name, "-db", db.string()}, "pw-new\n", &err), a.exit) << a.name << ": " << err;

  ServerProcess s;
  ASSERT_TRUE(s.start(db));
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
  const long before = residentKiB(s.pid);
  const std::string longName(60000, 'n');
  for (int i = 0; i < 600; ++i) {
    std::string name = std::to_string(i) + longName;
    ASSERT_EQ(s.send("POST", "/api/login", R"({"password":"x","username":")" + name + R"("})").status, 401);
  }
  EXPECT_LT(residentKiB(s.pid) - before, 8 * 1024);
  EXPECT_EQ(s.send("POST", "/api/login", "{\"password\":\"pw-new\",\"username\":\"\xC3\x84lice\"}").status, 200);
  EXPECT_EQ(s.log().find(longName.substr(0, 100)), std::string::npos) << "no flood in the log";
}

}  // namespace
}  // namespace brovik

namespace brovik {
namespace {

// Slow bodies without a live session take nothing from a logged-in client:
// each is refused from its head alone, before its body is sent.
TEST_F(ServerTest, SlowBodiesWithoutASessionDoNotDelayTheLoggedIn) {
  addUser("alice", "pw-alice-1");
  ServerProcess s;
  ASSERT_TRUE(s.start(db));
  const std::string cookie = s.login("alice", "pw-alice-1");
  ASSERT_FALSE(cookie.empty());
  // No cookie, a cookie of the wrong form, and forged ones of the right form
  // (one that was never issued, one that was ended by a logout).
  const std::string ended = s.login("alice", "pw-alice-1");
  ASSERT_FALSE(ended.empty());
  ClientRequest out;
  out.method = "POST";
  out.host = "127.0.0.1";
  out.port = s.port;
  out.path = "/api/logout";
  out.headers = with(ended);
  auto loggedOut = httpExchange(out);
  ASSERT_TRUE(loggedOut.isOk() && loggedOut->status == 204);
  const std::string cookies[] = {"", "Cookie: brovik_session=short\r\n", "Cookie: brovik_session=" + server::newToken() + "\r\n",
                                 "Cookie: " + ended + "\r\n"};
  std::vector<int> slow;
  for (int i = 0; i < 40; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(s.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string head = "PUT /api/data HTTP/1.1\r\nHost: x\r\nX-Brovik: 1\r\nIf-Match: 1\r\n" + cookies[i % 4] +
                             "Content-Length: 1000000\r\n\r\n{";
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    slow.push_back(fd);
  }
  // One byte of each million has been sent: an answer now was decided on
  // the head (a server that read the body would wait for the rest).
  for (size_t i = 0; i < slow.size(); ++i) {
    std::string got;
    char buf[4096];
    pollfd p{slow[i], POLLIN, 0};
    while (got.find("\r\n\r\n") == std::string::npos && poll(&p, 1, 10000) == 1) {
      ssize_t n = recv(slow[i], buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 401 ", 0), 0u) << "body " << i << ": " << got.substr(0, 80);
  }
  for (int round = 0; round < 3; ++round) {
    ClientRequest r;
    r.host = "127.0.0.1";
    r.port = s.port;
    r.path = "/api/data";
    r.headers = with(cookie);
    r.timeout = 2s;
    auto res = httpExchange(r);
    ASSERT_TRUE(res.isOk()) << res.message();
    EXPECT_EQ(res->status, 200);
  }
  for (int fd : slow) close(fd);
}

}  // namespace
}  // namespace brovik
