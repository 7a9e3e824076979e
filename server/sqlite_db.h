// The storage in one SQLite database file in WAL mode, for a server that is
// one process.
//
// Threading: writes go through one connection under a lock (SQLite admits
// one writer at a time anyway, and waiting on our own lock is fairer and
// quicker than SQLite's sleeping busy handler); reads take a connection of
// their own from a small pool, so a GET never waits behind a PUT's fsync.
// Other processes (the account commands) may use the file at the same time;
// they wait up to 10 s for a lock.
//
// Durability: synchronous=FULL.
#pragma once

#include <condition_variable>
#include <mutex>

#include "server/db.h"

namespace brovik::server {

class SqliteDb final : public Db {
 public:
  // Opens (creating when missing) the database file and its tables.
  static Result<std::unique_ptr<SqliteDb>> open(const std::string& path);
  ~SqliteDb() override;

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
  // Writes that arrive while another commits are committed together in the
  // next transaction (one fsync for all of them); each keeps its own
  // revision test.
  Result<PutOutcome> putDocument(int64_t userId, int64_t expectRev, std::string_view text,
                                 std::string_view writeId) override;
  // In memory: one process serves the file.
  std::unique_ptr<LoginThrottle> makeThrottle(LoginThrottle::Config config) override;
  Status exportAccounts(const std::function<Status(const AccountCopy&)>& each) override;

 private:
  struct Conn;
  class Reader;
  explicit SqliteDb(std::string path);
  Result<std::unique_ptr<Conn>> connect();
  Result<Reader> reader();
  void giveBack(std::unique_ptr<Conn> c);

  std::string path_;
  std::mutex writeMu_;
  std::unique_ptr<Conn> writer_;
  struct PendingPut;
  void commitPuts(const std::vector<PendingPut*>& batch);

  std::mutex batchMu_;  // guards the three below
  std::condition_variable batchCv_;
  std::vector<PendingPut*> queue_;
  bool committing_ = false;

  std::mutex poolMu_;
  std::vector<std::unique_ptr<Conn>> pool_;
};

}  // namespace brovik::server
