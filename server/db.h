// The sync server's storage: the accounts, their sessions (as hashes of the
// tokens) and one document per account with its revision and the history of
// recent writes. Two engines stand behind this one interface: a SQLite file
// (server/sqlite_db.h; one process) and PostgreSQL (server/postgres_db.h;
// any number of brovik-server processes on one database).
//
// Threading: every method may be called from any thread.
//
// Durability: a write that returned has reached the database's disk and
// survives a killed process or a power cut.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "server/auth.h"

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

// One account with everything it owns, for moving between engines.
struct AccountCopy {
  std::string name;
  std::string passwordHash;
  int64_t created = 0;
  std::string docId;
  int64_t rev = 0;
  std::string body;
  std::string writeId;
  struct Session {
    std::string tokenHash;
    int64_t expires = 0;
  };
  std::vector<Session> sessions;
  std::vector<std::pair<int64_t, std::string>> history;  // (revision, write id), oldest first
};

class Db {
 public:
  // Opens `target`: a postgres:// or postgresql:// URL (libpq's connection
  // URI), or else the path of a SQLite file (made when missing). Creates the
  // tables, or brings an older layout up to date.
  static Result<std::unique_ptr<Db>> open(const std::string& target);
  // Whether `target` names a PostgreSQL database rather than a file.
  static bool isPostgresUrl(std::string_view target);
  virtual ~Db() = default;
  Db() = default;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Accounts. Names are stored as given (the caller normalises them). A new
  // account starts with the document {} at revision 0, no write id, and a
  // new random document identity.
  [[nodiscard]] virtual Status addUser(const std::string& name, const std::string& passwordHash, int64_t now) = 0;
  // nullopt with an ok status: no such account.
  [[nodiscard]] virtual Result<std::optional<UserRow>> findUser(const std::string& name) = 0;
  // Replaces the hash and ends every session of the account, in one
  // transaction. An error when the account does not exist.
  [[nodiscard]] virtual Status setPassword(const std::string& name, const std::string& passwordHash) = 0;
  // Removes the account with its document and sessions. An error when the
  // account does not exist.
  [[nodiscard]] virtual Status deleteUser(const std::string& name) = 0;
  [[nodiscard]] virtual Result<std::vector<UserInfo>> users() = 0;
  // Renames an account; an error when `to` is taken or `from` does not exist.
  [[nodiscard]] virtual Status renameUser(const std::string& from, const std::string& to) = 0;

  // Sessions, keyed by the SHA-256 of the token. A session is added only
  // while the account still has `passwordHash`, the hash the login checked:
  // false when its password changed or it was removed meanwhile (its id may
  // even belong to a newer account by then). A password change or removal
  // that commits after the session ends it. An account keeps at most
  // kMaxSessions: adding one beyond ends those that would expire first (the
  // longest unused), so logins without end cannot fill the database.
  static constexpr int kMaxSessions = 64;
  [[nodiscard]] virtual Result<bool> addSession(std::string_view tokenHash, int64_t userId,
                                                const std::string& passwordHash, int64_t expires) = 0;
  [[nodiscard]] virtual Result<std::optional<SessionRow>> findSession(std::string_view tokenHash) = 0;
  [[nodiscard]] virtual Status setSessionExpiry(std::string_view tokenHash, int64_t expires) = 0;
  [[nodiscard]] virtual Status deleteSession(std::string_view tokenHash) = 0;
  [[nodiscard]] virtual Status deleteExpiredSessions(int64_t now) = 0;

  // Called once the server stops taking requests: SQLite copies its
  // write-ahead log into the database file (a plain copy of the file then
  // holds everything); nothing for PostgreSQL.
  [[nodiscard]] virtual Status checkpoint() = 0;

  // The account's document, read in one snapshot with the answers about
  // `ask` (write ids; those in the history come back in `known`); the text
  // only when `withText`. nullopt when the account is gone.
  [[nodiscard]] virtual Result<std::optional<Document>> readDocument(int64_t userId,
                                                                     const std::vector<std::string>& ask = {},
                                                                     bool withText = true) = 0;
  // Stores `text` as revision expectRev + 1 if the stored revision is still
  // `expectRev`: one UPDATE ... WHERE rev = expectRev, so of any number of
  // writers holding the same revision (in this process or another) exactly
  // one wins. Returns once the write is on the disk. The write is named by
  // `writeId` (a new random id when empty) and goes into the account's
  // history in the same transaction.
  [[nodiscard]] virtual Result<PutOutcome> putDocument(int64_t userId, int64_t expectRev, std::string_view text,
                                                       std::string_view writeId = {}) = 0;

  // The throttle on failed logins that fits the engine: in memory for a
  // file only one process serves, in the database when several processes
  // share it (a lock-out must hold at every one of them).
  virtual std::unique_ptr<LoginThrottle> makeThrottle(LoginThrottle::Config config) = 0;

  // Moving between engines: every account with everything it owns, in one
  // snapshot, handed to `each` one at a time (stops at its first error).
  [[nodiscard]] virtual Status exportAccounts(const std::function<Status(const AccountCopy&)>& each);
  // Copies every account of `source` (exportAccounts) into this database,
  // which must hold none: names, hashes, document identities, documents,
  // revisions, write ids, histories and sessions unchanged (the devices
  // see the same accounts). All or nothing: one transaction. Returns how
  // many accounts were copied.
  [[nodiscard]] virtual Result<int64_t> importFrom(Db& source);
};

}  // namespace brovik::server
