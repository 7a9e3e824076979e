// The real program as a child process: start-up, the instance record, the
// loopback service over the wire, failures at start-up, and shutdown.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "net/http_client.h"
#include "net/http_server.h"
#include "tests/temp_dir.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  std::string errFile;
};

Child spawn(std::vector<std::string> args, const std::string& errFile,
            std::vector<std::pair<std::string, std::string>> env = {}) {
  Child c;
  c.errFile = errFile;
  c.pid = fork();
  if (c.pid == 0) {
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    int out = open((errFile + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);  // what it prints
    dup2(out, 1);
    std::vector<char*> argv{const_cast<char*>(BROVIK_TEST_PROGRAM)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(BROVIK_TEST_PROGRAM, argv.data());
    _exit(127);
  }
  return c;
}

// Waits up to `limit` for the child; -1 when it is still running.
int waitExit(Child& c, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  do {
    int status = 0;
    if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
      c.pid = -1;  // reaped
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return -1;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ProgramTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (child.pid > 0 && waitExit(child, std::chrono::milliseconds(0)) < 0) {
      kill(child.pid, SIGKILL);
      waitExit(child, std::chrono::seconds(5));
    }
  }
  // Starts the program serving only, with `env` added; returns its port.
  int start(std::vector<std::pair<std::string, std::string>> env = {}) {
    child = spawn({"-no-window", "-data", (dir / "data").string()}, dir.string() + ".err", std::move(env));
    const fs::path instance = dir / "data" / "instance.json";
    for (int i = 0; i < 250 && !fs::exists(instance); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (!fs::exists(instance)) return 0;
    auto doc = nlohmann::json::parse(readFile(instance));
    key = doc["key"];
    return doc["port"];
  }

  int post(int port, const std::string& path, const std::string& body) {
    ClientRequest req;
    req.method = "POST";
    req.host = "127.0.0.1";
    req.port = port;
    req.path = path;
    req.headers = {{"X-Brovik", key}};
    req.body = body;
    req.contentType = "application/json";
    auto res = httpExchange(req);
    return res.isOk() ? res->status : -1;
  }

  testing::TempDir tmp{"brovik-prog-"};
  fs::path dir = tmp / "data";  // made by the program or the test
  Child child;
  std::string key;  // from instance.json, by start()
};

// The balloons the program recorded (BROVIK_BALLOON_LOG), as "title|text".
std::vector<std::string> balloons(const fs::path& log) {
  std::vector<std::string> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto b = nlohmann::json::parse(line);
    out.push_back(b["title"].get<std::string>() + "|" + b["text"].get<std::string>());
  }
  return out;
}

// Waits up to 10 s for at least `n` balloons.
std::vector<std::string> awaitBalloons(const fs::path& log, size_t n) {
  for (int i = 0; i < 500 && balloons(log).size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return balloons(log);
}

std::int64_t epochMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string alarm(const std::string& id, std::int64_t at, const std::string& text) {
  return nlohmann::json{{"id", id}, {"at", at}, {"title", "Brovik"}, {"text", text}}.dump();
}

// Alarms over the wire. Each case ends with a probe alarm due after the ones
// that must stay silent: once the probe has shown, anything wrongly scheduled
// before it would have shown too.
TEST_F(ProgramTest, AlarmsFireReplaceAndCancelByID) {
  const fs::path log = dir / "balloons.log";
  fs::create_directories(dir);
  int port = start({{"BROVIK_BALLOON_LOG", log.string()}});
  ASSERT_GT(port, 0);

  // Replacement by id: the second "timer" takes the first one's place; "nap"
  // is independent of both.
  std::int64_t now = epochMs();
  EXPECT_EQ(post(port, "/api/alarm", alarm("timer", now + 1500, "first")), 204);
  EXPECT_EQ(post(port, "/api/alarm", alarm("timer", now + 2500, "second")), 204);
  EXPECT_EQ(post(port, "/api/alarm", alarm("nap", now + 2000, "nap")), 204);
  EXPECT_EQ(awaitBalloons(log, 2), (std::vector<std::string>{"Brovik|nap", "Brovik|second"}));

  // Cancellation with at 0; a time that has passed schedules nothing either.
  fs::remove(log);
  now = epochMs();
  EXPECT_EQ(post(port, "/api/alarm", alarm("timer", now + 1000, "cancelled")), 204);
  EXPECT_EQ(post(port, "/api/alarm", R"({"id":"timer","at":0})"), 204);
  EXPECT_EQ(post(port, "/api/alarm", alarm("past", now - 1000, "past")), 204);
  EXPECT_EQ(post(port, "/api/alarm", alarm("probe", now + 2000, "probe")), 204);
  EXPECT_EQ(awaitBalloons(log, 1), (std::vector<std::string>{"Brovik|probe"}));

  // Bodies that cannot be read, and an alarm without an id.
  for (const char* body : {R"({"at":123})", R"({"id":"","at":123})", R"({"id":"timer","at":1.5})",
                           R"({"id":"timer","at":"5"})", R"({"id":7})", "not json", ""})
    EXPECT_EQ(post(port, "/api/alarm", body), 400) << body;
}

TEST_F(ProgramTest, PinTipAndFocusAnswerAtOnce) {
  const fs::path log = dir / "balloons.log";
  fs::create_directories(dir);
  // No browser and no opener on the search path: focusing has to open a new
  // window, fails, and says so in a balloon after the answer.
  int port = start({{"BROVIK_BALLOON_LOG", log.string()}, {"PATH", (dir / "nothing").string()}});
  ASSERT_GT(port, 0);

  struct Case {
    const char* body;
    int status;
  } pins[] = {{R"({"on":true})", 204},  {R"({"on":false})", 204}, {"null", 204}, {"{}", 204},
              {R"({"on":"yes"})", 400}, {R"({"on":1})", 400},     {"[", 400},    {"", 400}};
  for (const auto& c : pins) EXPECT_EQ(post(port, "/api/pin", c.body), c.status) << c.body;
  // No tray here: a tooltip is answered and ignored, a bad one refused.
  EXPECT_EQ(post(port, "/api/tip", R"({"text":"Brovik · 120mg · 수면선까지 3시간 10분"})"), 204);
  EXPECT_EQ(post(port, "/api/tip", R"({"text":"a\u0001"})"), 400);

  EXPECT_EQ(post(port, "/api/focus", "ignored, not JSON"), 204);
  auto shown = awaitBalloons(log, 1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].rfind("Brovik|창을 열지 못했어요: ", 0), 0u) << shown[0];
}

TEST_F(ProgramTest, ServesUntilAskedToStopThenCleansUp) {
  child = spawn({"-no-window", "-data", (dir / "data").string()}, (dir.string() + ".err"));
  const fs::path instance = dir / "data" / "instance.json";
  for (int i = 0; i < 250 && !fs::exists(instance); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(instance));

  // The port, the process id, the access key and the address with the key,
  // compact, no line break; owner-only, like the key's own file.
  std::string text = readFile(instance);
  auto doc = nlohmann::json::parse(text);
  int port = doc["port"];
  std::string key = doc["key"];
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/#k=" + key;
  EXPECT_EQ(text, "{\"port\":" + std::to_string(port) + ",\"pid\":" + std::to_string(child.pid) + ",\"key\":\"" + key +
                      "\",\"url\":\"" + url + "\"}");
  EXPECT_EQ(fs::status(dir / "data").permissions() & fs::perms::all, fs::perms::owner_all);
  // The key's own file follows the instance record once the service answers.
  const fs::path accessFile = dir / "data" / "access.json";
  for (int i = 0; i < 250 && !fs::exists(accessFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (const fs::path& f : {instance, accessFile})
    EXPECT_EQ(fs::status(f).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << f;
  std::string out;
  for (int i = 0; i < 250 && out.find('\n') == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out = readFile(child.errFile + ".out");
  }
  EXPECT_EQ(out, url + "\n") << "-no-window prints the address with access";

  ClientRequest req;
  req.host = "127.0.0.1";
  req.port = port;
  req.path = "/api/info";
  req.headers = {{"X-Brovik", key}};
  auto res = httpExchange(req);
  ASSERT_TRUE(res.isOk()) << res.message();
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("\"version\":\"" BROVIK_VERSION "\""), std::string::npos);

  req.headers = {{"X-Brovik", "1"}};
  res = httpExchange(req);
  ASSERT_TRUE(res.isOk());
  EXPECT_EQ(res->status, 403) << "the old constant marker opens nothing";

  req.headers = {{"X-Brovik", key}, {"Host", "localhost:" + std::to_string(port)}};
  res = httpExchange(req);
  ASSERT_TRUE(res.isOk());
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(res->body, "forbidden\n");

  // The page is served whole and uncompressed even when the browser offers.
  req.path = "/";
  req.headers = {{"Accept-Encoding", "gzip, deflate, br"}};
  res = httpExchange(req);
  ASSERT_TRUE(res.isOk());
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->header("Content-Encoding"), "");
  EXPECT_NE(res->body.find("<title>Brovik</title>"), std::string::npos);

  kill(child.pid, SIGTERM);
  EXPECT_EQ(waitExit(child, std::chrono::seconds(10)), 0);
  EXPECT_FALSE(fs::exists(instance)) << "the instance record goes at a normal end";
}

TEST_F(ProgramTest, StartupFailuresShowTheMessageAndEndWithZero) {
  // A data folder that cannot be made: a file stands where a parent should be.
  fs::create_directories(dir);
  std::ofstream(dir / "file") << "x";
  child = spawn({"-no-window", "-data", (dir / "file" / "data").string()}, dir.string() + ".err");
  EXPECT_EQ(waitExit(child, std::chrono::seconds(10)), 0);
  EXPECT_NE(readFile(dir.string() + ".err").find("기록 폴더를 만들지 못했어요.\n"), std::string::npos);

  // A record file that cannot be read (a folder in its place).
  fs::create_directories(dir / "d2" / "data.json");
  child = spawn({"-no-window", "-data", (dir / "d2").string()}, dir.string() + ".err");
  EXPECT_EQ(waitExit(child, std::chrono::seconds(10)), 0);
  std::string err = readFile(dir.string() + ".err");
  EXPECT_NE(err.find("기록 파일을 읽지 못했어요.\n" + (dir / "d2" / "data.json").string() + "\n"), std::string::npos)
      << err;
  fs::remove(dir.string() + ".err");
}

TEST_F(ProgramTest, WithoutADisplayItSaysWhereThePageIs) {
  // No display: no browser can show a window, so the program says why and
  // which address to open, and goes on serving it.
  std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  std::string wayland = getenv("WAYLAND_DISPLAY") ? getenv("WAYLAND_DISPLAY") : "";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  child = spawn({"-data", (dir / "data").string()}, dir.string() + ".err");
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  if (!wayland.empty()) setenv("WAYLAND_DISPLAY", wayland.c_str(), 1);
  const fs::path instance = dir / "data" / "instance.json";
  for (int i = 0; i < 250 && !fs::exists(instance); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(instance));
  auto doc = nlohmann::json::parse(readFile(instance));
  int port = doc["port"];
  const std::string url = doc["url"];
  std::string err;
  for (int i = 0; i < 250 && err.find("DISPLAY") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    err = readFile(dir.string() + ".err");
  }
  EXPECT_NE(err.find("창을 열지 못했어요. 브라우저에서 " + url + " 을 열어주세요.\n"), std::string::npos) << err;
  EXPECT_NE(err.find("DISPLAY"), std::string::npos) << err;
  ClientRequest req;
  req.host = "127.0.0.1";
  req.port = port;
  req.path = "/api/ping";
  req.headers = {{"X-Brovik", doc["key"].get<std::string>()}};
  auto res = httpExchange(req);
  ASSERT_TRUE(res.isOk()) << res.message();
  EXPECT_EQ(res->status, 204);
  fs::remove(dir.string() + ".err");
}

TEST_F(ProgramTest, CommandLineErrorsAndHelp) {
  fs::create_directories(dir);
  child = spawn({"-bogus"}, dir.string() + ".err");
  EXPECT_EQ(waitExit(child, std::chrono::seconds(10)), 2);
  EXPECT_NE(readFile(dir.string() + ".err").find("-no-window"), std::string::npos);
  child = spawn({"-help"}, dir.string() + ".err");
  EXPECT_EQ(waitExit(child, std::chrono::seconds(10)), 0);
  EXPECT_NE(readFile(dir.string() + ".err").find("기록 폴더"), std::string::npos);
  fs::remove(dir.string() + ".err");
}

// Waits for the instance record of a start in `data`; its text, or "".
std::string waitInstance(const fs::path& data) {
  const fs::path instance = data / "instance.json";
  for (int i = 0; i < 250 && !fs::exists(instance); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return fs::exists(instance) ? readFile(instance) : std::string();
}

TEST_F(ProgramTest, OneInstancePerDataFolder) {
  const fs::path data = dir / "data";
  child = spawn({"-no-window", "-data", data.string()}, dir.string() + ".err");
  const std::string first = waitInstance(data);
  ASSERT_FALSE(first.empty());

  // A second start for the same folder ends with 0 and leaves the first
  // one's record and service alone: spelled the same, spelled otherwise, or
  // through a link (two programs on one data.json lose each other's writes).
  fs::create_directory_symlink(data, dir / "link");
  for (const std::string& spelling :
       {data.string(), data.string() + "/", (dir / "." / "data").string(), (dir / "link").string()}) {
    Child second = spawn({"-no-window", "-data", spelling}, dir.string() + ".err2");
    EXPECT_EQ(waitExit(second, std::chrono::seconds(20)), 0) << spelling;
    if (second.pid > 0) kill(second.pid, SIGKILL);
    EXPECT_EQ(readFile(data / "instance.json"), first) << spelling;
    EXPECT_EQ(waitExit(child, std::chrono::milliseconds(0)), -1) << "the first instance still runs";
    EXPECT_EQ(readFile(dir.string() + ".err2"), "") << "the first instance took the key and focused";
  }

  // Another folder runs beside it.
  Child other = spawn({"-no-window", "-data", (dir / "other").string()}, dir.string() + ".err3");
  EXPECT_FALSE(waitInstance(dir / "other").empty());
  EXPECT_EQ(waitExit(other, std::chrono::milliseconds(0)), -1);
  kill(other.pid, SIGTERM);
  EXPECT_EQ(waitExit(other, std::chrono::seconds(10)), 0);

  // After the owner dies abnormally, the next start owns the folder at once
  // and replaces the stale record.
  kill(child.pid, SIGKILL);
  waitExit(child, std::chrono::seconds(5));
  child = spawn({"-no-window", "-data", data.string()}, dir.string() + ".err");
  for (int i = 0; i < 250 && readFile(data / "instance.json") == first; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(readFile(data / "instance.json").find(",\"pid\":" + std::to_string(child.pid) + ","), std::string::npos);
  for (const char* suffix : {".err", ".err2", ".err3"}) fs::remove(dir.string() + suffix);
}

// A start while the folder is owned by a program that has not written its
// instance record yet, so the one there is a crashed run's, and that run's
// port has another listener now: the second start must not hand it the key.
TEST_F(ProgramTest, ASecondStartSendsTheKeyOnlyToAProvenOwner) {
  const fs::path data = dir / "data";
  // The owner holds the folder, stopped; the record names another listener.
  ASSERT_GT(start(), 0);
  kill(child.pid, SIGSTOP);
  Child owner = child;
  // The listener answers everything as the program would, proofs with a made-up mac.
  std::mutex mu;
  std::vector<std::string> seen;
  HttpServer impostor;
  auto port = impostor.bind("127.0.0.1", 0);
  ASSERT_TRUE(port.isOk()) << port.message();
  impostor.setHandler([&](Request& q, Response& r) {
    std::lock_guard lock(mu);
    seen.push_back(q.method + " " + q.path + " " + q.header("X-Brovik"));
    if (q.path == "/api/hello") return r.plainText(200, R"({"mac":")" + std::string(64, '0') + "\"}");
    r.status = 204;
  });
  std::thread serving([&] { impostor.serve(); });
  const std::string secret = key;
  std::ofstream(data / "instance.json") << R"({"port":)" << *port << R"(,"pid":1,"key":")" << secret << R"("})";

  child = spawn({"-no-window", "-data", data.string()}, dir.string() + ".err2");
  EXPECT_EQ(waitExit(child, std::chrono::seconds(20)), 0);
  EXPECT_NE(readFile(dir.string() + ".err2").find("이미 실행 중"), std::string::npos)
      << readFile(dir.string() + ".err2");
  impostor.shutdown(std::chrono::seconds(1));
  serving.join();
  for (const std::string& r : seen) EXPECT_EQ(r.find(secret), std::string::npos) << r;
  EXPECT_FALSE(seen.empty()) << "the second start asked nobody";
  kill(owner.pid, SIGKILL);
  waitExit(owner, std::chrono::seconds(5));
  fs::remove(dir.string() + ".err2");
}

// One request on a fresh connection, with plain system calls (safe in a
// forked child); the answer's status, or -1.
int rawStatus(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int status = -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[64] = {};
    if (recv(fd, buf, sizeof buf - 1, MSG_WAITALL) >= 12 && std::strncmp(buf, "HTTP/1.1 ", 9) == 0)
      status = std::atoi(buf + 9);
  }
  close(fd);
  return status;
}

TEST_F(ProgramTest, AnotherUserGetsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  int port = start();
  ASSERT_GT(port, 0);
  const std::string doc = R"({"days":{"2024-06-10":[{"id":"a","t":1,"mg":80,"name":"secret"}]}})";
  ClientRequest put;
  put.method = "PUT";
  put.host = "127.0.0.1";
  put.port = port;
  put.path = "/api/data";
  put.headers = {{"X-Brovik", key}};
  put.body = doc;
  auto res = httpExchange(put);
  ASSERT_TRUE(res.isOk() && res->status == 204);
  const fs::path data = dir / "data";
  const std::string record = readFile(data / "instance.json");

  // A process of another account: no file of the folder to read, and no
  // request that the service admits, whatever it guesses for the key.
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
    int failures = 0;
    for (const char* f : {"instance.json", "access.json", "data.json", "open.html"})
      if (open((data / f).c_str(), O_RDONLY) >= 0) failures |= 1;
    // The program's own command line names the folder only.
    std::ifstream cmd("/proc/" + std::to_string(child.pid) + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (cmdline.find(key) != std::string::npos) failures |= 2;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string sync = R"({"server":"https://127.0.0.1:9","username":"eve","password":"pw"})";
    for (const std::string& marker :
         {std::string(), std::string("X-Brovik: 1\r\n"), "X-Brovik: " + std::string(64, '0') + "\r\n"}) {
      const std::string h = host + marker + "Connection: close\r\n";
      for (const std::string& r :
           {"GET /api/data HTTP/1.1\r\n" + h + "\r\n", "GET /api/info HTTP/1.1\r\n" + h + "\r\n",
            "PUT /api/data HTTP/1.1\r\n" + h + "Content-Length: 2\r\n\r\n{}",
            "POST /api/sync/login HTTP/1.1\r\n" + h + "Content-Length: " + std::to_string(sync.size()) + "\r\n\r\n" +
                sync,
            "POST /api/sync/enable HTTP/1.1\r\n" + h + "Content-Length: 16\r\n\r\n{\"enabled\":true}"})
        if (rawStatus(port, r) != 403) failures |= 4;
    }
    _exit(failures);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a file read, 2: the key on a command line, 4: a request admitted";

  // Nothing changed, nothing linked.
  ClientRequest get = put;
  get.method = "GET";
  get.body.clear();
  res = httpExchange(get);
  ASSERT_TRUE(res.isOk());
  EXPECT_EQ(res->body, doc);
  get.path = "/api/sync";
  res = httpExchange(get);
  ASSERT_TRUE(res.isOk());
  EXPECT_EQ(nlohmann::json::parse(res->body)["linked"], false) << res->body;
  EXPECT_FALSE(fs::exists(data / "sync.json"));
  EXPECT_EQ(readFile(data / "instance.json"), record);
}

// A data folder that other users may change (a shared place such as /tmp):
// they could plant a key of their choosing or a link to write through.
TEST_F(ProgramTest, AFolderOthersMayChangeIsNotUsed) {
  // The user's own, made writable by all by hand: that right goes, then it is used.
  const fs::path own = dir / "data";
  fs::create_directories(own);
  fs::permissions(own, fs::perms::all);
  ASSERT_GT(start(), 0);
  EXPECT_EQ(fs::status(own).permissions(), fs::perms::all & ~(fs::perms::group_write | fs::perms::others_write));
  kill(child.pid, SIGTERM);
  EXPECT_EQ(waitExit(child, std::chrono::seconds(10)), 0);
  // A shared folder such as /tmp is not used, nor changed.
  const fs::path shared = dir / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  child = spawn({"-no-window", "-data", shared.string()}, dir.string() + ".err");
  EXPECT_EQ(waitExit(child, std::chrono::seconds(10)), 0);
  EXPECT_EQ(fs::status(shared).permissions(), fs::perms::all | fs::perms::sticky_bit);
  EXPECT_FALSE(fs::exists(shared / "instance.json"));

  if (geteuid() != 0) GTEST_SKIP() << "needs root to make another user's folder";
  // Another user's folder, writable by all, with that user's key and a link
  // that would turn the instance record's write into one of our own file.
  const fs::path theirs = dir / "theirs";
  fs::create_directories(theirs);
  const std::string planted = R"({"key":")" + std::string(64, '7') + R"(","port":0})";
  std::ofstream(theirs / "access.json") << planted;
  const fs::path mine = dir / "mine.txt";
  std::ofstream(mine) << "mine";
  fs::create_symlink(mine, theirs / "instance.json.tmp");
  for (const fs::path& p : {theirs, theirs / "access.json"}) ASSERT_EQ(lchown(p.c_str(), 65534, 65534), 0);
  fs::permissions(theirs, fs::perms::all);
  child = spawn({"-no-window", "-data", theirs.string()}, dir.string() + ".err");
  EXPECT_EQ(waitExit(child, std::chrono::seconds(10)), 0);
  EXPECT_NE(readFile(dir.string() + ".err").find("기록 폴더를 다른 사용자도 바꿀 수 있어서 쓰지 않았어요.\n"),
            std::string::npos)
      << readFile(dir.string() + ".err");
  EXPECT_EQ(readFile(mine), "mine");
  EXPECT_EQ(readFile(theirs / "access.json"), planted);
  EXPECT_FALSE(fs::exists(theirs / "instance.json"));
  fs::remove(dir.string() + ".err");
}

TEST_F(ProgramTest, SameAddressAndKeyAfterACrash) {
  // The access record (flushed, so written just after the instance record)
  // names this port: a crash before it would rightly give a new key.
  auto recorded = [&](int port) {
    const fs::path access = dir / "data" / "access.json";
    for (int i = 0; i < 250; ++i) {
      if (readFile(access).find("\"port\":" + std::to_string(port)) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  int port = start();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(recorded(port));
  const std::string firstKey = key;
  // Connections the program closed first linger in TIME-WAIT on its port.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(rawStatus(port, "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                  "\r\nX-Brovik: " + key + "\r\nConnection: close\r\n\r\n"),
              204);
  auto restart = [&] {
    kill(child.pid, SIGKILL);
    waitExit(child, std::chrono::seconds(5));
    fs::remove(dir / "data" / "instance.json");
    return start();
  };
  EXPECT_EQ(restart(), port) << "the same port right after a crash";
  EXPECT_EQ(key, firstKey) << "the same key, so an open page goes on working";

  // Someone else holds the port: the program takes another one and keeps to
  // it on later starts.
  int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  kill(child.pid, SIGKILL);
  waitExit(child, std::chrono::seconds(5));
  int one = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(listen(holder, 1), 0);
  fs::remove(dir / "data" / "instance.json");
  int moved = start();
  close(holder);
  ASSERT_GT(moved, 0);
  EXPECT_NE(moved, port);
  ASSERT_TRUE(recorded(moved));
  EXPECT_EQ(restart(), moved);
  EXPECT_EQ(key, firstKey);
}

}  // namespace
}  // namespace brovik
