// The sync server's storage: one SQLite database file in WAL mode holding the
// accounts, their sessions (as hashes of the tokens) and one document per
// account with its revision.
//
// Threading: every method may be called from any thread. Writes go through
// one connection under a lock (SQLite admits one writer at a time anyway, and
// waiting on our own lock is fairer and quicker than SQLite's sleeping busy
// handler); reads take a connection of their own from a small pool, so a GET
// never waits behind a PUT's fsync. Other processes (the account commands)
// may use the file at the same time; they wait up to 10 s for a lock.
//
// Durability: synchronous=FULL, so a write that returned has reached the disk
// and survives a killed process or a power cut.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace brovik::server {

struct UserRow {
  int64_t id = 0;
  std::string name;
  std::string passwordHash;  // crypto_pwhash_str text
};

struct UserInfo {
  std::string name;
  int64_t created = 0;  // ms since the epoch
  int64_t rev = 0;
  int64_t bytes = 0;  // size of the stored document
};

struct SessionRow {
  int64_t userId = 0;
  std::string userName;
  int64_t expires = 0;  // ms since the epoch
  std::string docId;    // the account's document identity
};

// How many writes per account the history keeps (their revisions and write
// ids); older entries are dropped as new ones come.
inline constexpr int64_t kHistoryKept = 10000;

struct Document {
  int64_t rev = 0;
  std::shared_ptr<const std::string> text;  // the bytes as they were stored; null when not asked for
  std::string writeId;                      // the write that stored it; "" for a new account or an older write
  std::string docId;                        // made with the account; a re-created account has a new one
  // Of the write ids asked about, those in the history, with their revisions.
  std::vector<std::pair<std::string, int64_t>> known;
  int64_t historyFrom = 0;  // the lowest revision the history still names (rev + 1 when it is empty)
};

// The outcome of a conditional write.
struct PutOutcome {
  bool stored = false;  // false: the revision had moved, or the account is gone
  int64_t rev = 0;      // the new revision; else the current one, -1 when the account is gone
  std::string writeId;  // the stored write's id (the given one, or a new random one)
};

class Db {
 public:
  // Opens (creating when missing) the database file and its tables.
  static Result<std::unique_ptr<Db>> open(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Accounts. Names are stored as given (the caller normalises them). A new
  // account starts with the document {} at revision 0, no write id, and a
  // new random document identity.
  [[nodiscard]] Status addUser(const std::string& name, const std::string& passwordHash, int64_t now);
  // nullopt with an ok status: no such account.
  [[nodiscard]] Result<std::optional<UserRow>> findUser(const std::string& name);
  // Replaces the hash and ends every session of the account, in one
  // transaction. An error when the account does not exist.
  [[nodiscard]] Status setPassword(const std::string& name, const std::string& passwordHash);
  // Removes the account with its document and sessions. An error when the
  // account does not exist.
  [[nodiscard]] Status deleteUser(const std::string& name);
  [[nodiscard]] Result<std::vector<UserInfo>> users();
  // Renames an account; an error when `to` is taken or `from` does not exist.
  [[nodiscard]] Status renameUser(const std::string& from, const std::string& to);

  // Sessions, keyed by the SHA-256 of the token.
  [[nodiscard]] Status addSession(std::string_view tokenHash, int64_t userId, int64_t expires);
  [[nodiscard]] Result<std::optional<SessionRow>> findSession(std::string_view tokenHash);
  [[nodiscard]] Status setSessionExpiry(std::string_view tokenHash, int64_t expires);
  [[nodiscard]] Status deleteSession(std::string_view tokenHash);
  [[nodiscard]] Status deleteExpiredSessions(int64_t now);

  // Copies the write-ahead log into the database file and empties it.
  [[nodiscard]] Status checkpoint();

  // The account's document, read in one snapshot with the answers about
  // `ask` (write ids; those in the history come back in `known`); the text
  // only when `withText`. nullopt when the account is gone.
  [[nodiscard]] Result<std::optional<Document>> readDocument(int64_t userId, const std::vector<std::string>& ask = {},
                                                             bool withText = true);
  // Stores `text` as revision expectRev + 1 if the stored revision is still
  // `expectRev`: one UPDATE ... WHERE rev = ?, so of any number of writers
  // holding the same revision exactly one wins. Returns once the write is on
  // the disk. Writes that arrive while another commits are committed
  // together in the next transaction (one fsync for all of them); each keeps
  // its own revision test. The write is named by `writeId` (a new random id
  // when empty) and goes into the account's history in the same transaction.
  [[nodiscard]] Result<PutOutcome> putDocument(int64_t userId, int64_t expectRev, std::string_view text,
                                               std::string_view writeId = {});

 private:
  struct Conn;
  class Reader;
  explicit Db(std::string path);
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
