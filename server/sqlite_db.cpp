/*
 * Stores accounts, login sessions and one document per account through the sqlite3 C API. open()
 * sets up the writer connection and brings the tables to the current version; after that, changes
 * lock writeMu_ and use writer_, while reads borrow a connection through reader(). putDocument()
 * queues its write, and one of the waiting threads passes the whole queue to commitPuts(). Methods
 * declare the lock or Reader first, then the transaction, then the statements, so they unwind in
 * reverse: statements finalised, transaction ended, connection released.
 */
#include "server/sqlite_db.h"

#include <sqlite3.h>

#include <utility>

namespace brovik::server {

namespace {

constexpr int kSchemaVersion = 2;
constexpr size_t kPoolKeep = 8;  // idle reader connections kept open

// The version 1 tables, run at each open. IF NOT EXISTS leaves an existing table as it is, so a
// column added here would not reach an older file; new columns belong in an upgrade script such as
// kUpgrade2.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  hash TEXT NOT NULL,
  created INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS documents (
  user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  rev INTEGER NOT NULL,
  body BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS sessions (
  hash BLOB PRIMARY KEY,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires INTEGER NOT NULL
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);
)sql";

// Version 2: a document identity per account, the write id of each stored
// document and a history of recent writes, so that a device can tell its own
// upload from another's and notice a database that went back in time.
// Accounts of a version 1 file get a new identity (their devices have none
// to compare yet).
const char* const kUpgrade2 = R"sql(
ALTER TABLE users ADD COLUMN doc_id TEXT NOT NULL DEFAULT '';
UPDATE users SET doc_id = lower(hex(randomblob(16))) WHERE doc_id = '';
ALTER TABLE documents ADD COLUMN wid TEXT NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS writes (
  user_id INTEGER NOT NULL,
  rev INTEGER NOT NULL,
  wid TEXT NOT NULL,
  PRIMARY KEY (user_id, rev)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS writes_wid ON writes(user_id, wid);
)sql";

// Call it before anything else runs on the connection, as sqlite3_errmsg describes the latest
// call. db is null when sqlite3_open_v2 could not allocate a handle.
Status sqlError(sqlite3* db, std::string_view what) {
  return Status::error(std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// A prepared statement, finalised on every way out.
class Stmt {
 public:
  // A failed prepare leaves s_ null. Binding to a null statement just yields an error code, which
  // the bind methods drop, so callers may bind first and leave the check to ok() or run().
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &s_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s_);
      s_ = nullptr;
    }
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return s_ != nullptr; }
  Stmt& bind(int i, int64_t v) {
    sqlite3_bind_int64(s_, i, v);
    return *this;
  }
  // The bytes must outlive the statement's step (no copy is made: a 8 MiB
  // document is not copied on its way to the disk).
  Stmt& bindText(int i, std::string_view v) {
    sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  Stmt& bindBlob(int i, std::string_view v) {
    sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return sqlite3_step(s_); }
  int64_t integer(int col) { return sqlite3_column_int64(s_, col); }
  // Reads text and blob columns alike and keeps embedded zero bytes. SQL NULL and a zero-length
  // blob both give an empty string. The bytes are copied because the pointer dies with the next
  // step.
  std::string text(int col) {
    const void* p = sqlite3_column_blob(s_, col);
    int n = sqlite3_column_bytes(s_, col);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

// Runs a statement that returns no rows to the end.
Status run(sqlite3* db, Stmt& st, std::string_view what) {
  if (!st.ok()) return sqlError(db, what);
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return sqlError(db, what);
  return {};
}

Status exec(sqlite3* db, const char* sql, std::string_view what) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return sqlError(db, what);
  return {};
}

// BEGIN IMMEDIATE .. COMMIT, rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db) : db_(db) {}
  ~Transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  // IMMEDIATE takes the write lock at the start, so a wait for another process happens here. A
  // plain BEGIN would take it at the first write, which after an earlier read can fail at once
  // with SQLITE_BUSY.
  Status begin() {
    Status s = exec(db_, "BEGIN IMMEDIATE", "begin");
    open_ = s.isOk();
    return s;
  }
  Status commit() {
    Status s = exec(db_, "COMMIT", "commit");
    if (s.isOk()) open_ = false;
    return s;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

// BEGIN .. COMMIT around reads: one snapshot for all of them.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db) : db_(db) {}
  ~ReadTransaction() {
    if (open_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }
  Status begin(std::string_view what) {
    Status s = exec(db_, "BEGIN", what);
    open_ = s.isOk();
    return s;
  }

 private:
  sqlite3* db_;
  bool open_ = false;
};

}  // namespace

struct SqliteDb::Conn {
  sqlite3* db = nullptr;
  // A failed sqlite3_open_v2 usually still leaves a handle that has to be closed, and
  // sqlite3_close_v2 ignores a null one, so connect() can simply return on error.
  ~Conn() { sqlite3_close_v2(db); }
};

// A pooled connection, handed back when it goes out of scope.
class SqliteDb::Reader {
 public:
  Reader(SqliteDb* owner, std::unique_ptr<Conn> c) : owner_(owner), c_(std::move(c)) {}
  Reader(Reader&& o) noexcept = default;
  ~Reader() {
    if (c_) owner_->giveBack(std::move(c_));
  }
  sqlite3* get() const { return c_->db; }

 private:
  SqliteDb* owner_;
  std::unique_ptr<Conn> c_;
};

SqliteDb::SqliteDb(std::string path) : path_(std::move(path)) {}
SqliteDb::~SqliteDb() = default;

Result<std::unique_ptr<SqliteDb::Conn>> SqliteDb::connect() {
  auto c = std::make_unique<Conn>();
  int rc =
      sqlite3_open_v2(path_.c_str(), &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return sqlError(c->db, "open " + path_);
  sqlite3_extended_result_codes(c->db, 1);
  sqlite3_busy_timeout(c->db, 10000);
  Status s = exec(c->db, "PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;", "open " + path_);
  if (!s.isOk()) return s;
  return c;
}

Result<std::unique_ptr<SqliteDb>> SqliteDb::open(const std::string& path) {
  std::unique_ptr<SqliteDb> db(new SqliteDb(path));
  auto w = db->connect();
  if (!w.isOk()) return w.status();
  sqlite3* h = (*w)->db;
  // WAL lets readers go on while a write commits, and a commit is one
  // append and one fsync.
  {
    // The journal mode cannot be changed to WAL inside a transaction, so this comes before
    // tx.begin(). When SQLite cannot switch, it may answer with the mode still in force instead of
    // an error, hence the comparison with "wal".
    Stmt st(h, "PRAGMA journal_mode=WAL");
    if (!st.ok() || st.step() != SQLITE_ROW) return sqlError(h, "open " + path);
    if (st.text(0) != "wal") return Status::error("open " + path + ": cannot use WAL mode (" + st.text(0) + ")");
  }
  // The version is read again inside the transaction: another process may
  // have upgraded the file meanwhile.
  Transaction tx(h);
  if (Status s = tx.begin(); !s.isOk()) return s;
  int64_t version = 0;
  {
    Stmt st(h, "PRAGMA user_version");
    if (!st.ok() || st.step() != SQLITE_ROW) return sqlError(h, "open " + path);
    // A new file reads 0. Versions 0 and 1 both run kUpgrade2, as kSchema gives a new file the
    // version 1 tables; version 2 skips it; version 3 is refused and the transaction rolled back.
    version = st.integer(0);
    if (version > kSchemaVersion)
      return Status::error("open " + path + ": made by a newer brovik-server (schema " + std::to_string(version) + ")");
  }
  if (Status s = exec(h, kSchema, "create tables"); !s.isOk()) return s;
  // ALTER TABLE ADD COLUMN fails when the column exists, so this must not run twice. user_version
  // is part of the transaction: the new columns and the number 2 appear together or not at all.
  if (version < 2)
    if (Status s = exec(h, kUpgrade2, "upgrade tables"); !s.isOk()) return s;
  if (Status s = exec(h, "PRAGMA user_version=2", "create tables"); !s.isOk()) return s;
  if (Status s = tx.commit(); !s.isOk()) return s;
  db->writer_ = std::move(*w);
  return db;
}

Result<SqliteDb::Reader> SqliteDb::reader() {
  {
    // The lock covers just the pool; connect() runs without it. The number of readers at once has
    // no limit here, as kPoolKeep bounds the idle ones.
    std::lock_guard lock(poolMu_);
    if (!pool_.empty()) {
      auto c = std::move(pool_.back());
      pool_.pop_back();
      return Reader(this, std::move(c));
    }
  }
  auto c = connect();
  if (!c.isOk()) return c.status();
  return Reader(this, std::move(*c));
}

void SqliteDb::giveBack(std::unique_ptr<Conn> c) {
  std::lock_guard lock(poolMu_);
  if (pool_.size() < kPoolKeep) pool_.push_back(std::move(c));
}

// Adds the account and its document row in one transaction. putDocument() updates and does not
// insert, so an account without that row could not store a document.
Status SqliteDb::addUser(const std::string& name, const std::string& passwordHash, int64_t now) {
  std::lock_guard lock(writeMu_);
  sqlite3* h = writer_->db;
  Transaction tx(h);
  if (Status s = tx.begin(); !s.isOk()) return s;
  {
    Stmt st(h, "INSERT INTO users(name, hash, created, doc_id) VALUES(?1, ?2, ?3, lower(hex(randomblob(16))))");
    st.bindText(1, name).bindText(2, passwordHash).bind(3, now);
    if (!st.ok() || st.step() != SQLITE_DONE) {
      if (sqlite3_extended_errcode(h) == SQLITE_CONSTRAINT_UNIQUE)
        return Status::error("the account \"" + name + "\" exists already");
      return sqlError(h, "add account");
    }
  }
  int64_t id = sqlite3_last_insert_rowid(h);
  // CAST makes the first body a blob like those of putDocument(): the BLOB column converts
  // nothing, and length() in users() counts bytes for a blob but characters for text.
  Stmt doc(h, "INSERT INTO documents(user_id, rev, body) VALUES(?1, 0, CAST('{}' AS BLOB))");
  doc.bind(1, id);
  if (Status s = run(h, doc, "add account"); !s.isOk()) return s;
  return tx.commit();
}

Status SqliteDb::renameUser(const std::string& from, const std::string& to) {
  std::lock_guard lock(writeMu_);
  sqlite3* h = writer_->db;
  Stmt st(h, "UPDATE users SET name = ?2 WHERE name = ?1");
  st.bindText(1, from).bindText(2, to);
  if (!st.ok() || st.step() != SQLITE_DONE) {
    if (sqlite3_extended_errcode(h) == SQLITE_CONSTRAINT_UNIQUE)
      return Status::error("the account \"" + to + "\" exists already");
    return sqlError(h, "rename account");
  }
  if (sqlite3_changes(h) == 0) return Status::error("no account \"" + from + "\"");
  return {};
}

Result<std::optional<UserRow>> SqliteDb::findUser(const std::string& name) {
  auto r = reader();
  if (!r.isOk()) return r.status();
  sqlite3* h = r->get();
  Stmt st(h, "SELECT id, name, hash FROM users WHERE name = ?1");
  if (!st.ok()) return sqlError(h, "find account");
  st.bindText(1, name);
  int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<UserRow>();
  if (rc != SQLITE_ROW) return sqlError(h, "find account");
  return std::optional<UserRow>(UserRow{st.integer(0), st.text(1), st.text(2)});
}

Status SqliteDb::setPassword(const std::string& name, const std::string& passwordHash) {
  std::lock_guard lock(writeMu_);
  sqlite3* h = writer_->db;
  Transaction tx(h);
  if (Status s = tx.begin(); !s.isOk()) return s;
  Stmt st(h, "UPDATE users SET hash = ?1 WHERE name = ?2");
  st.bindText(1, passwordHash).bindText(2, name);
  if (Status s = run(h, st, "set password"); !s.isOk()) return s;
  if (sqlite3_changes(h) == 0) return Status::error("no account \"" + name + "\"");
  // Ends the account's sessions in the same transaction, so none opened under the old hash
  // outlives the change; the hash test in addSession() keeps a login still under way from adding
  // one afterwards.
  Stmt del(h, "DELETE FROM sessions WHERE user_id = (SELECT id FROM users WHERE name = ?1)");
  del.bindText(1, name);
  if (Status s = run(h, del, "set password"); !s.isOk()) return s;
  return tx.commit();
}

Status SqliteDb::deleteUser(const std::string& name) {
  std::lock_guard lock(writeMu_);
  sqlite3* h = writer_->db;
  Transaction tx(h);
  if (Status s = tx.begin(); !s.isOk()) return s;
  // Explicit deletes: the cascade needs foreign_keys on, which an older
  // tool opening the file might not set.
  for (const char* sql : {"DELETE FROM sessions WHERE user_id = (SELECT id FROM users WHERE name = ?1)",
                          "DELETE FROM documents WHERE user_id = (SELECT id FROM users WHERE name = ?1)",
                          "DELETE FROM writes WHERE user_id = (SELECT id FROM users WHERE name = ?1)"}) {
    Stmt st(h, sql);
    st.bindText(1, name);
    if (Status s = run(h, st, "delete account"); !s.isOk()) return s;
  }
  // The account row goes last, because the deletes above look up the id by name. An unknown name
  // gives a count of 0 here and ends in a rollback.
  Stmt st(h, "DELETE FROM users WHERE name = ?1");
  st.bindText(1, name);
  if (Status s = run(h, st, "delete account"); !s.isOk()) return s;
  if (sqlite3_changes(h) == 0) return Status::error("no account \"" + name + "\"");
  return tx.commit();
}

Result<std::vector<UserInfo>> SqliteDb::users() {
  auto r = reader();
  if (!r.isOk()) return r.status();
  sqlite3* h = r->get();
  Stmt st(h,
          "SELECT u.name, u.created, coalesce(d.rev, 0), coalesce(length(d.body), 0) "
          "FROM users u LEFT JOIN documents d ON d.user_id = u.id ORDER BY u.name");
  if (!st.ok()) return sqlError(h, "list accounts");
  std::vector<UserInfo> out;
  int rc;
  while ((rc = st.step()) == SQLITE_ROW) out.push_back({st.text(0), st.integer(1), st.integer(2), st.integer(3)});
  if (rc != SQLITE_DONE) return sqlError(h, "list accounts");
  return out;
}

// Returns false, not an error, when no account has both this id and this password hash. Test and
// insert are one statement, so a setPassword() that changed the hash after the caller read it
// makes the test fail.
Result<bool> SqliteDb::addSession(std::string_view tokenHash, int64_t userId, const std::string& passwordHash,
                                  int64_t expires) {
  std::lock_guard lock(writeMu_);
  sqlite3* h = writer_->db;
  // The id alone is not the account: a removed account's id goes to the
  // next one made.
  Stmt st(h, "INSERT INTO sessions(hash, user_id, expires) SELECT ?1, id, ?3 FROM users WHERE id = ?2 AND hash = ?4");
  st.bindBlob(1, tokenHash).bind(2, userId).bind(3, expires).bindText(4, passwordHash);
  if (Status s = run(h, st, "add session"); !s.isOk()) return s;
  if (sqlite3_changes(h) != 1) return false;
  // Keeps the kMaxSessions sessions that expire last, with hash as tie-break. If the limit were 3,
  // expiries 10, 40, 20 and 30 would lose the 10, even if that were the session just added.
  Stmt trim(h,
            "DELETE FROM sessions WHERE user_id = ?1 AND hash NOT IN "
            "(SELECT hash FROM sessions WHERE user_id = ?1 ORDER BY expires DESC, hash LIMIT ?2)");
  trim.bind(1, userId).bind(2, kMaxSessions);
  if (Status s = run(h, trim, "end the oldest sessions"); !s.isOk()) return s;
  return true;
}

Result<std::optional<SessionRow>> SqliteDb::findSession(std::string_view tokenHash) {
  auto r = reader();
  if (!r.isOk()) return r.status();
  sqlite3* h = r->get();
  // Expiry is not tested: a session past its time is still found until it is deleted, so the
  // caller has to compare expires.
  Stmt st(h,
          "SELECT s.user_id, u.name, s.expires, u.doc_id FROM sessions s JOIN users u ON u.id = s.user_id "
          "WHERE s.hash = ?1");
  if (!st.ok()) return sqlError(h, "find session");
  st.bindBlob(1, tokenHash);
  int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<SessionRow>();
  if (rc != SQLITE_ROW) return sqlError(h, "find session");
  return std::optional<SessionRow>(SessionRow{st.integer(0), st.text(1), st.integer(2), st.text(3)});
}

Status SqliteDb::setSessionExpiry(std::string_view tokenHash, int64_t expires) {
  std::lock_guard lock(writeMu_);
  sqlite3* h = writer_->db;
  // An unknown hash changes no row and still counts as success, here and in deleteSession().
  Stmt st(h, "UPDATE sessions SET expires = ?2 WHERE hash = ?1");
  st.bindBlob(1, tokenHash).bind(2, expires);
  return run(h, st, "extend session");
}

Status SqliteDb::deleteSession(std::string_view tokenHash) {
  std::lock_guard lock(writeMu_);
  sqlite3* h = writer_->db;
  Stmt st(h, "DELETE FROM sessions WHERE hash = ?1");
  st.bindBlob(1, tokenHash);
  return run(h, st, "end session");
}

Status SqliteDb::deleteExpiredSessions(int64_t now) {
  std::lock_guard lock(writeMu_);
  sqlite3* h = writer_->db;
  // The bound is inclusive: with now at 100, a session expiring at 100 goes and one at 101 stays.
  Stmt st(h, "DELETE FROM sessions WHERE expires <= ?1");
  st.bind(1, now);
  return run(h, st, "remove expired sessions");
}

Status SqliteDb::checkpoint() {
  std::lock_guard lock(writeMu_);
  // TRUNCATE moves the whole log into the database file and cuts the log to zero bytes. It waits
  // for readers still using the log and fails with SQLITE_BUSY after the busy timeout.
  if (sqlite3_wal_checkpoint_v2(writer_->db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK)
    return sqlError(writer_->db, "checkpoint");
  return {};
}

Result<std::optional<Document>> SqliteDb::readDocument(int64_t userId, const std::vector<std::string>& ask, bool withText) {
  auto r = reader();
  if (!r.isOk()) return r.status();
  sqlite3* h = r->get();
  // One read transaction: the document, its write id and the history
  // answers come from the same commit.
  ReadTransaction tx(h);
  if (Status s = tx.begin("read document"); !s.isOk()) return s;
  Stmt st(h, withText ? "SELECT d.rev, d.wid, u.doc_id, d.body FROM documents d JOIN users u ON u.id = d.user_id "
                        "WHERE d.user_id = ?1"
                      : "SELECT d.rev, d.wid, u.doc_id FROM documents d JOIN users u ON u.id = d.user_id "
                        "WHERE d.user_id = ?1");
  if (!st.ok()) return sqlError(h, "read document");
  st.bind(1, userId);
  int rc = st.step();
  if (rc == SQLITE_DONE) return std::optional<Document>();
  if (rc != SQLITE_ROW) return sqlError(h, "read document");
  Document doc;
  doc.rev = st.integer(0);
  doc.writeId = st.text(1);
  doc.docId = st.text(2);
  if (withText) doc.text = std::make_shared<const std::string>(st.text(3));
  {
    // min() over no rows gives NULL, so an empty history yields the revision after the current
    // one: 1 for a new account at 0, 8 for an upgraded one at 7.
    Stmt from(h, "SELECT coalesce(min(rev), ?2 + 1) FROM writes WHERE user_id = ?1");
    if (!from.ok()) return sqlError(h, "read history");
    from.bind(1, userId).bind(2, doc.rev);
    if (from.step() != SQLITE_ROW) return sqlError(h, "read history");
    doc.historyFrom = from.integer(0);
  }
  for (const std::string& wid : ask) {
    Stmt q(h, "SELECT rev FROM writes WHERE user_id = ?1 AND wid = ?2");
    if (!q.ok()) return sqlError(h, "read history");
    q.bind(1, userId).bindText(2, wid);
    rc = q.step();
    if (rc == SQLITE_ROW) doc.known.emplace_back(wid, q.integer(0));
    else if (rc != SQLITE_DONE) return sqlError(h, "read history");
  }
  return std::optional<Document>(std::move(doc));
}

// One waiting putDocument() call. It lives on that call's stack and its views point at the
// caller's bytes, which works because the call does not return until done is set under batchMu_.
struct SqliteDb::PendingPut {
  int64_t userId;
  int64_t expectRev;
  std::string_view text;
  std::string_view writeId;
  Result<PutOutcome> out = Status::error("write document: not run");
  bool done = false;
};

Result<PutOutcome> SqliteDb::putDocument(int64_t userId, int64_t expectRev, std::string_view text,
                                   std::string_view writeId) {
  PendingPut me{userId, expectRev, text, writeId};
  std::unique_lock lock(batchMu_);
  queue_.push_back(&me);
  // Group commit: whoever finds no commit running takes every write queued
  // so far (its own among them) and commits them at once; the others wait
  // for it, or take the next batch themselves.
  while (!me.done) {
    // Say A commits alone while B and C queue up. When A is done, B wakes first, takes both and
    // commits them in one transaction, and C finds done set: three writes, two commits.
    if (committing_) {
      batchCv_.wait(lock);
      continue;
    }
    committing_ = true;
    std::vector<PendingPut*> batch;
    // This write is still in the queue, since it is not done and no commit is running that could
    // have taken it.
    batch.swap(queue_);
    lock.unlock();
    commitPuts(batch);
    lock.lock();
    // Once the lock is released after this, the other calls may return and their PendingPut is
    // gone, so the pointers in batch must not be followed any more.
    for (PendingPut* p : batch) p->done = true;
    committing_ = false;
    batchCv_.notify_all();
  }
  return std::move(me.out);
}

void SqliteDb::commitPuts(const std::vector<PendingPut*>& batch) {
  std::lock_guard lock(writeMu_);
  sqlite3* h = writer_->db;
  Transaction tx(h);
  if (Status s = tx.begin(); !s.isOk()) {
    for (PendingPut* p : batch) p->out = s;
    return;
  }
  // Results are held back here until the commit, so that no p->out reports a stored write that is
  // then rolled back.
  std::vector<Result<PutOutcome>> outs;
  outs.reserve(batch.size());
  // Writes for the same account run in queue order. If two expect revision 5, the first makes it 6
  // and the second matches no row, so its outcome is false with revision 6.
  for (PendingPut* p : batch) {
    // The revision test and the write are one statement inside the
    // transaction: no other writer can come between them.
    Stmt st(h,
            "UPDATE documents SET rev = rev + 1, body = ?1, wid = coalesce(?4, lower(hex(randomblob(16)))) "
            "WHERE user_id = ?2 AND rev = ?3 RETURNING rev, wid");
    if (!st.ok()) {
      outs.push_back(sqlError(h, "write document"));
      continue;
    }
    st.bindBlob(1, p->text).bind(2, p->userId).bind(3, p->expectRev);
    // An unbound parameter is NULL, so coalesce() picks a random id, and RETURNING hands it back
    // for the outcome and the history.
    if (!p->writeId.empty()) st.bindText(4, p->writeId);
    int rc = st.step();
    if (rc == SQLITE_ROW) {
      PutOutcome o{true, st.integer(0), st.text(1)};
      if (st.step() != SQLITE_DONE) {
        outs.push_back(sqlError(h, "write document"));
        continue;
      }
      // The history: this write, and nothing older than the kept number.
      Stmt add(h, "INSERT OR REPLACE INTO writes(user_id, rev, wid) VALUES(?1, ?2, ?3)");
      add.bind(1, p->userId).bind(2, o.rev).bindText(3, o.writeId);
      Stmt prune(h, "DELETE FROM writes WHERE user_id = ?1 AND rev <= ?2");
      // If kHistoryKept were 100, revision 250 would delete up to 150 and keep 151 to 250. Up to
      // revision 100 the bound is zero or negative and nothing goes.
      prune.bind(1, p->userId).bind(2, o.rev - kHistoryKept);
      if (Status s = run(h, add, "write history"); !s.isOk()) {
        outs.push_back(s);
        continue;
      }
      if (Status s = run(h, prune, "write history"); !s.isOk()) {
        outs.push_back(s);
        continue;
      }
      outs.push_back(std::move(o));
      continue;
    }
    if (rc != SQLITE_DONE) {
      outs.push_back(sqlError(h, "write document"));
      continue;
    }
    // No row was updated: either the revision differs, and the caller gets the current one, or
    // there is no document, shown as -1.
    Stmt cur(h, "SELECT rev FROM documents WHERE user_id = ?1");
    cur.bind(1, p->userId);
    rc = cur.ok() ? cur.step() : SQLITE_ERROR;
    if (rc == SQLITE_ROW)
      outs.push_back(PutOutcome{false, cur.integer(0), {}});
    else if (rc == SQLITE_DONE)
      outs.push_back(PutOutcome{false, -1, {}});
    else
      outs.push_back(sqlError(h, "write document"));
  }
  // Nothing counts as stored before the commit has reached the disk.
  if (Status s = tx.commit(); !s.isOk()) {
    for (PendingPut* p : batch) p->out = s;
    return;
  }
  // Each pass of the loop pushed exactly one result, so the indexes match.
  for (size_t i = 0; i < batch.size(); ++i) batch[i]->out = std::move(outs[i]);
}

std::unique_ptr<LoginThrottle> SqliteDb::makeThrottle(LoginThrottle::Config config) {
  return std::make_unique<Throttle>(config);
}

Status SqliteDb::exportAccounts(const std::function<Status(const AccountCopy&)>& each) {
  auto r = reader();
  if (!r.isOk()) return r.status();
  sqlite3* h = r->get();
  // One read transaction: every account as of one commit.
  ReadTransaction tx(h);
  // The callback runs while this transaction is open, once per account, so a slow one keeps the
  // snapshot and its part of the log in use.
  if (Status s = tx.begin("export"); !s.isOk()) return s;
  Stmt users(h,
             "SELECT u.id, u.name, u.hash, u.created, u.doc_id, d.rev, d.body, d.wid "
             "FROM users u JOIN documents d ON d.user_id = u.id ORDER BY u.id");
  if (!users.ok()) return sqlError(h, "export accounts");
  int rc;
  // The inner loops share rc; they leave it at SQLITE_DONE and this condition sets it anew, so the
  // test after the loop sees the result of the outer statement.
  while ((rc = users.step()) == SQLITE_ROW) {
    const int64_t id = users.integer(0);
    AccountCopy a;
    a.name = users.text(1);
    a.passwordHash = users.text(2);
    a.created = users.integer(3);
    a.docId = users.text(4);
    a.rev = users.integer(5);
    a.body = users.text(6);
    a.writeId = users.text(7);
    Stmt ss(h, "SELECT hash, expires FROM sessions WHERE user_id = ?1");
    if (!ss.ok()) return sqlError(h, "export sessions");
    ss.bind(1, id);
    while ((rc = ss.step()) == SQLITE_ROW) a.sessions.push_back({ss.text(0), ss.integer(1)});
    if (rc != SQLITE_DONE) return sqlError(h, "export sessions");
    Stmt ws(h, "SELECT rev, wid FROM writes WHERE user_id = ?1 ORDER BY rev");
    if (!ws.ok()) return sqlError(h, "export history");
    ws.bind(1, id);
    while ((rc = ws.step()) == SQLITE_ROW) a.history.emplace_back(ws.integer(0), ws.text(1));
    if (rc != SQLITE_DONE) return sqlError(h, "export history");
    if (Status s = each(a); !s.isOk()) return s;
  }
  if (rc != SQLITE_DONE) return sqlError(h, "export accounts");
  return {};
}

}  // namespace brovik::server
