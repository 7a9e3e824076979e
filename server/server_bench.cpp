// What a sync costs on the server: PUT (with If-Match) and GET of a 1 MiB
// record document through the real brovik-server process, with 1 and with 16
// accounts at once, beside the floor: the bare write (and read) of the same
// bytes to the same engine, measured in the same run on the same disk. On
// SQLite: a file with the server's settings (WAL, synchronous=FULL); on
// PostgreSQL: a throwaway server (tests/postgres.sh, fsync on) and one UPDATE
// of a table in the server's own database over one kept connection. Target:
// a PUT costs at most 2x the floor. The client is a few lines over a
// kept-alive socket per account, so the figures are the server's own.
//
//   scripts/bench-server.sh [rounds] [sqlite|postgres]   (builds, then runs this)
//   build/brovik_server_bench [rounds] [sqlite|postgres]  (both engines when not named)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/http.h"
#include "server/auth.h"
#include "server/db.h"
#include "store/testdocs.h"
#include "tests/server_process_linux.h"
#include "tests/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using brovik::Response;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  std::exit(1);
}

// The floor: one table, one row; a write and a read of it.
struct Floor {
  virtual ~Floor() = default;
  virtual double write(const std::string& bytes) = 0;
  virtual double read(size_t expect) = 0;
};

// SQLite, with the same pragmas as the server.
struct SqliteFloor : Floor {
  sqlite3* db = nullptr;
  explicit SqliteFloor(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("floor open");
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, rev INTEGER, body BLOB);"
                 "INSERT OR IGNORE INTO t VALUES(1, 0, x'');",
                 nullptr, nullptr, nullptr);
  }
  ~SqliteFloor() override { sqlite3_close(db); }
  double write(const std::string& bytes) override {
    auto t = Clock::now();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "UPDATE t SET rev = rev + 1, body = ?1 WHERE id = 1", -1, &st, nullptr);
    sqlite3_bind_blob(st, 1, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) die("floor write");
    sqlite3_finalize(st);
    return msSince(t);
  }
  double read(size_t expect) override {
    auto t = Clock::now();
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT rev, body FROM t WHERE id = 1", -1, &st, nullptr);
    if (sqlite3_step(st) != SQLITE_ROW) die("floor read");
    std::string copy(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                     static_cast<size_t>(sqlite3_column_bytes(st, 1)));
    sqlite3_finalize(st);
    if (copy.size() != expect) die("floor read size");
    return msSince(t);
  }
};

// PostgreSQL: a table of its own in the server's database, the body sent
// and read as binary bytea (as the server does).
struct PostgresFloor : Floor {
  PGconn* c = nullptr;
  explicit PostgresFloor(const std::string& url) {
    c = PQconnectdb(url.c_str());
    if (PQstatus(c) != CONNECTION_OK) die(std::string("floor connect: ") + PQerrorMessage(c));
    PQclear(PQexec(c,
                   "CREATE TABLE IF NOT EXISTS floor_t(id BIGINT PRIMARY KEY, rev BIGINT, body BYTEA);"
                   "INSERT INTO floor_t VALUES (1, 0, '') ON CONFLICT DO NOTHING;"));
  }
  ~PostgresFloor() override { PQfinish(c); }
  double write(const std::string& bytes) override {
    auto t = Clock::now();
    const char* values[1] = {bytes.data()};
    int lengths[1] = {static_cast<int>(bytes.size())}, formats[1] = {1};
    PGresult* r = PQexecParams(c, "UPDATE floor_t SET rev = rev + 1, body = $1 WHERE id = 1", 1, nullptr, values,
                               lengths, formats, 1);
    if (PQresultStatus(r) != PGRES_COMMAND_OK) die(std::string("floor write: ") + PQerrorMessage(c));
    PQclear(r);
    return msSince(t);
  }
  double read(size_t expect) override {
    auto t = Clock::now();
    PGresult* r = PQexecParams(c, "SELECT rev, body FROM floor_t WHERE id = 1", 0, nullptr, nullptr, nullptr,
                               nullptr, 1);
    if (PQresultStatus(r) != PGRES_TUPLES_OK || PQntuples(r) != 1) die("floor read");
    std::string copy(PQgetvalue(r, 0, 1), static_cast<size_t>(PQgetlength(r, 0, 1)));
    PQclear(r);
    if (copy.size() != expect) die("floor read size");
    return msSince(t);
  }
};

struct Server {
  Server(const std::string& target, const fs::path& log) : process(target, log) {}
  void start() {
    if (!process.start()) die("server did not start: " + process.log());
    port = process.port();
  }
  Response send(const std::string& method, const std::string& path, const std::string& cookie,
                const std::string& body = "", const std::string& ifMatch = "") const {
    thread_local Conn conn;
    return conn.exchange(port, method, path, cookie, body, ifMatch);
  }

  brovik::testing::ServerProcess process;
  int port = 0;

 private:
  // A lean HTTP/1.1 client on one kept-alive connection per thread, so the
  // figures are the server's and not a client library's.
  struct Conn {
    int fd = -1;
    int connectedPort = 0;  // a thread's connection is to one server at a time
    Clock::time_point lastUse;
    std::string buf;
    ~Conn() {
      if (fd >= 0) close(fd);
    }
    void open(int port) {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect");
      connectedPort = port;
      buf.clear();
    }
    Response exchange(int port, const std::string& method, const std::string& path, const std::string& cookie,
                      const std::string& body, const std::string& ifMatch) {
      // The server closes a connection idle for 10 s (its header timeout).
      if (fd >= 0 && (connectedPort != port || Clock::now() - lastUse > std::chrono::seconds(5))) {
        close(fd);
        fd = -1;
      }
      if (fd < 0) open(port);
      std::string head = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Brovik: 1\r\n";
      if (!cookie.empty()) head += "Cookie: " + cookie + "\r\n";
      if (!ifMatch.empty()) head += "If-Match: " + ifMatch + "\r\n";
      if (!body.empty()) head += "Content-Type: application/json\r\n";
      head += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
      iovec iov[2] = {{head.data(), head.size()}, {const_cast<char*>(body.data()), body.size()}};
      size_t total = head.size() + body.size(), sent = 0;
      while (sent < total) {
        msghdr m{};
        size_t skip = sent;
        iovec v[2];
        int n = 0;
        for (auto& part : iov) {
          if (skip >= part.iov_len) {
            skip -= part.iov_len;
            continue;
          }
          v[n++] = {static_cast<char*>(part.iov_base) + skip, part.iov_len - skip};
          skip = 0;
        }
        m.msg_iov = v;
        m.msg_iovlen = static_cast<size_t>(n);
        ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (w <= 0) die("send");
        sent += static_cast<size_t>(w);
      }
      Response r;
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) fill();
      std::string h = buf.substr(0, end + 2);
      buf.erase(0, end + 4);
      r.status = std::atoi(h.c_str() + 9);
      size_t length = 0;
      for (size_t at = h.find("\r\n"); at != std::string::npos && at + 2 < h.size();) {
        size_t next = h.find("\r\n", at + 2);
        std::string line = h.substr(at + 2, next - at - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon), value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          r.headers.emplace_back(name, value);
          if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::stoul(value);
        }
        at = next;
      }
      while (buf.size() < length) fill();
      r.body = buf.substr(0, length);
      buf.erase(0, length);
      lastUse = Clock::now();
      return r;
    }
    void fill() {
      char tmp[1 << 16];
      ssize_t n = recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) die("recv");
      buf.append(tmp, static_cast<size_t>(n));
    }
  };
};

struct Samples {
  std::vector<double> put, get;
};

// One account's loop: GET, then PUT what it read, alternating two documents
// so every PUT writes new bytes.
void syncLoop(const Server& s, const std::string& cookie, const std::string (&docs)[2], int rounds, Samples& out) {
  for (int i = 0; i < rounds; ++i) {
    auto t = Clock::now();
    Response g = s.send("GET", "/api/data", cookie);
    out.get.push_back(msSince(t));
    if (g.status != 200) die("GET " + std::to_string(g.status));
    t = Clock::now();
    Response p = s.send("PUT", "/api/data", cookie, docs[i & 1], g.header("X-Rev"));
    out.put.push_back(msSince(t));
    if (p.status != 204) die("PUT " + std::to_string(p.status) + " " + p.body);
  }
}

void row(const char* what, const std::vector<double>& v) {
  std::printf("  %-34s p50 %8.2f ms   p99 %8.2f ms   (n=%zu)\n", what, pct(v, 0.5), pct(v, 0.99), v.size());
}

// One engine's run: `target` is what -db names, `floor` the bare engine.
void runEngine(const char* engine, const std::string& target, Floor& floor, const fs::path& dir, int rounds,
               const std::string (&docs)[2]) {
  constexpr int kAccounts = 16;
  {
    auto db = brovik::server::Db::open(target);
    if (!db.isOk()) die(db.message());
    auto hash = brovik::server::hashPassword("bench-password");
    for (int i = 0; i < kAccounts; ++i)
      if (!(*db)->addUser("user" + std::to_string(i), *hash, 0).isOk()) die("adduser");
  }
  Server server(target, dir / (std::string(engine) + ".log"));
  server.start();
  std::vector<std::string> cookies;
  for (int i = 0; i < kAccounts; ++i) {
    Response r = server.send("POST", "/api/login", "",
                             R"({"password":"bench-password","username":"user)" + std::to_string(i) + "\"}");
    std::string c = r.header("Set-Cookie");
    if (r.status != 200) die("login");
    cookies.push_back(c.substr(0, c.find(';')));
  }

  Samples floorS;
  auto floorRun = [&](int n) {
    for (int i = 0; i < n; ++i) {
      floorS.put.push_back(floor.write(docs[i & 1]));
      floorS.get.push_back(floor.read(docs[i & 1].size()));
    }
  };

  // Warm up both, then alternate floor and server phases so disk noise
  // falls on both alike.
  floorRun(5);
  {
    Samples warm;
    syncLoop(server, cookies[0], docs, 5, warm);
  }
  floorS = {};

  Samples one;
  Samples many[kAccounts];
  double manyWall = 0;
  for (int half = 0; half < 2; ++half) {
    floorRun(rounds / 2);
    syncLoop(server, cookies[0], docs, rounds / 2, one);
    floorRun(rounds / 2);
    auto t = Clock::now();
    std::vector<std::thread> threads;
    for (int a = 0; a < kAccounts; ++a)
      threads.emplace_back([&, a] { syncLoop(server, cookies[a], docs, std::max(2, rounds / 8), many[a]); });
    for (auto& th : threads) th.join();
    manyWall += msSince(t);
  }
  Samples all;
  for (auto& m : many) {
    all.put.insert(all.put.end(), m.put.begin(), m.put.end());
    all.get.insert(all.get.end(), m.get.begin(), m.get.end());
  }

  const double f50 = pct(floorS.put, 0.5), f99 = pct(floorS.put, 0.99), r50 = pct(floorS.get, 0.5);
  std::printf("brovik-server on %s, a %.2f MiB record document, %d rounds\n", engine,
              static_cast<double>(docs[0].size()) / (1 << 20), rounds);
  row((std::string("floor: bare ") + engine + " write").c_str(), floorS.put);
  row((std::string("floor: bare ") + engine + " read").c_str(), floorS.get);
  row("1 account:   PUT If-Match", one.put);
  row("1 account:   GET", one.get);
  row("16 accounts: PUT If-Match", all.put);
  row("16 accounts: GET", all.get);
  // With 16 writers the disk takes one commit at a time, so a PUT's latency
  // includes its wait; its share of the disk is the wall time per PUT.
  const double perPut = manyWall / static_cast<double>(all.put.size());
  std::printf("  %-34s %8.2f ms of wall time per PUT (GET beside it)\n", "16 accounts: throughput", perPut);
  std::printf("ratios to the floor (target: PUT <= 2x):\n");
  std::printf("  PUT p50, 1 account:         %.2fx   (p99 %.2fx of floor p99)\n", pct(one.put, 0.5) / f50,
              pct(one.put, 0.99) / f99);
  std::printf("  PUT per wall time, 16:      %.2fx\n", perPut / f50);
  std::printf("  PUT p50, 16 accounts:       %.2fx   (includes waiting for the other 15)\n", pct(all.put, 0.5) / f50);
  std::printf("  GET p50, 1 account vs read: %.2fx\n", pct(one.get, 0.5) / r50);
  server.process.stop();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(5, std::atoi(argv[1])) : 60;
  const std::string only = argc > 2 ? argv[2] : "";
  brovik::testing::TempDir dir("brovik-server-bench-");

  // Two different documents of about 1 MiB (the page's real shape).
  const size_t size = 1 << 20;
  int entries = brovik::testdocs::intakeEntriesForSize(size);
  const std::string docs[2] = {brovik::makeRecordDocument(entries, 1), brovik::makeRecordDocument(entries, 2)};

  if (!brovik::server::initCrypto().isOk()) die("libsodium");
  if (only.empty() || only == "sqlite") {
    SqliteFloor floor((dir / "floor.db").string());
    runEngine("SQLite", (dir / "sync.db").string(), floor, dir.path, rounds, docs);
  }
  if (only.empty() || only == "postgres") {
    brovik::testing::PostgresServer pg;
    std::string why;
    bool absent = false;
    if (!pg.start(dir / "pg", why, absent, /*durable=*/true)) die(why);
    const std::string target = pg.createDb("brovik");
    if (target.empty()) die("createdb");
    PostgresFloor floor(target);
    runEngine("PostgreSQL", target, floor, dir.path, rounds, docs);
  }
  if (std::getenv("BENCH_KEEP")) {
    dir.keep();
    std::printf("kept %s\n", dir.path.c_str());
  }
  return 0;
}
