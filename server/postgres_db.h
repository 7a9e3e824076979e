// The storage in a PostgreSQL database (libpq), for any number of
// brovik-server processes sharing it behind a reverse proxy: every state a
// request depends on (sessions, the login throttle, the documents) lives in
// the database, so any process answers any request alike.
//
// Connections: a pool. A request takes an idle connection (or opens one),
// runs its statements and hands it back; at most a few idle ones are kept.
// A pool rather than one connection per worker thread: the HTTP server's
// threads are not this layer's to know, a connection is held only while a
// statement runs, and a connection that broke is simply not handed back.
//
// A lost connection (the database restarted, the network failed) fails the
// request it was running with an error naming it, drops every idle
// connection (they are as dead), and the next request opens a new one.
//
// Every statement is parameterised; a conditional write is one UPDATE ...
// WHERE rev = $n RETURNING rev, so of two processes holding the same
// revision exactly one wins (the other's UPDATE waits for the row and then
// finds the revision moved).
#pragma once

#include <mutex>

#include "server/db.h"

struct pg_conn;

namespace brovik::server {

class PostgresDb final : public Db {
 public:
  // Connects to `url` (libpq's connection URI) and creates the tables when
  // missing; several processes may do so at once.
  static Result<std::unique_ptr<PostgresDb>> open(const std::string& url);
  ~PostgresDb() override;

  Status addUser(const std::string& name, const std::string& passwordHash, int64_t now) override;
  Result<std::optional<UserRow>> findUser(const std::string& name) override;
  Status setPassword(const std::string& name, const std::string& passwordHash) override;
  Status deleteUser(const std::string& name) override;
  Result<std::vector<UserInfo>> users() override;
  Status renameUser(const std::string& from, const std::string& to) override;
  Result<bool> addSession(std::string_view tokenHash, int64_t userId, const std::string& passwordHash,
                          int64_t expires) override;
  Result<std::optional<SessionRow>> findSession(std::string_view tokenHash) override;
  Status setSessionExpiry(std::string_view tokenHash, int64_t expires) override;
  Status deleteSession(std::string_view tokenHash) override;
  Status deleteExpiredSessions(int64_t now) override;
  Status checkpoint() override;
  Result<std::optional<Document>> readDocument(int64_t userId, const std::vector<std::string>& ask,
                                               bool withText) override;
  Result<PutOutcome> putDocument(int64_t userId, int64_t expectRev, std::string_view text,
                                 std::string_view writeId) override;
  // In the database: a lock-out holds at every process.
  std::unique_ptr<LoginThrottle> makeThrottle(LoginThrottle::Config config) override;
  Result<int64_t> importFrom(Db& source) override;

  class Conn;  // a pooled connection (postgres_db.cpp)

 private:
  explicit PostgresDb(std::string url);
  Result<Conn> take();
  void giveBack(pg_conn* c, bool broken);

  std::string url_;
  std::mutex poolMu_;
  std::vector<pg_conn*> idle_;
};

}  // namespace brovik::server
