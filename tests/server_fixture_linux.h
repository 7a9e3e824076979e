// The fixture of brovik-server's process tests (server/*_test.cpp): a
// database in a folder of the test's own, accounts made with the program's
// own command, and the server over the wire with the desktop program's
// HTTP client.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "net/http_client.h"
#include "tests/server_process_linux.h"
#include "tests/temp_dir.h"

namespace brovik {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The marker header and `cookie`, then `more`.
inline Headers with(const std::string& cookie, Headers more = {}) {
  Headers h{{"X-Brovik", "1"}, {"Cookie", cookie}};
  h.insert(h.end(), more.begin(), more.end());
  return h;
}

// A serving brovik-server and requests to it.
class Server : public testing::ServerProcess {
 public:
  using ServerProcess::ServerProcess;

  // One exchange on a new connection (20 s at most); status -1 with the
  // reason in the body when there was no answer.
  Response send(const std::string& method, const std::string& path, const std::string& body = "",
                Headers headers = {{"X-Brovik", "1"}}) const {
    ClientRequest r;
    r.method = method;
    r.host = "127.0.0.1";
    r.port = port();
    r.path = path;
    r.headers = std::move(headers);
    r.body = body;
    if (!body.empty()) r.contentType = "application/json";
    r.timeout = std::chrono::seconds(20);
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
};

// Starts `pg` in `folder` and sets `url` to a new database there. When
// PostgreSQL is not installed the test is skipped, saying why (call from
// SetUp, so the test's body is not run then); other failures fail it. `url`
// stays empty unless it worked.
inline void startTestPostgres(testing::PostgresServer& pg, const std::filesystem::path& folder, std::string& url) {
  url.clear();
  std::string why;
  bool absent = false;
  if (!pg.start(folder, why, absent)) {
    if (absent) GTEST_SKIP() << "PostgreSQL tests skipped: " << why;
    FAIL() << why;
  }
  url = pg.createDb("brovik");
  if (url.empty()) ADD_FAILURE() << "createdb failed";
}

class ServerTest : public ::testing::Test {
 protected:
  void addUser(const std::string& name, const std::string& password) {
    std::string err;
    ASSERT_EQ(testing::runServerTool({"adduser", name, "-db", target}, password + "\n", &err), 0) << err;
  }

  // Moves the test to a PostgreSQL database of its own (`target` becomes its
  // URL). Call from SetUp.
  void usePostgres() { startTestPostgres(pg, dir / "pg", target); }

  testing::TempDir dir{"brovik-server-"};
  std::filesystem::path db = dir / "sync.db";
  std::string target = db.string();                     // what -db names: the file, or a postgres:// URL
  std::filesystem::path logFile = db.string() + ".log";  // the first server's standard error
  testing::PostgresServer pg;
};

// A test that runs on each engine: SQLite ("sqlite") and PostgreSQL
// ("postgres"). Its servers are Server(target, logFile).
class EngineTest : public ServerTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") usePostgres();
  }
};

}  // namespace brovik
