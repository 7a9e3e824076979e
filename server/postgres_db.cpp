#include "server/postgres_db.h"

#include <libpq-fe.h>

#include <atomic>
#include <deque>
#include <utility>

namespace brovik::server {

namespace {

constexpr size_t kPoolKeep = 8;  // idle connections kept open
constexpr int kSchemaVersion = 1;
// Any number, the same in every process: the lock under which the tables
// are made, so two processes starting at once do not both make them.
constexpr const char* kSchemaLock = "7036541";

// bigint for every integer column: the results come in binary, and one
// width keeps their decoding to one function.
const char* const kSchema = R"sql(
CREATE TABLE IF NOT EXISTS brovik_meta (
  key TEXT PRIMARY KEY,
  value BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS users (
  id BIGSERIAL PRIMARY KEY,
  name TEXT NOT NULL UNIQUE,
  hash TEXT NOT NULL,
  created BIGINT NOT NULL,
  doc_id TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS documents (
  user_id BIGINT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  rev BIGINT NOT NULL,
  body BYTEA NOT NULL,
  wid TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS sessions (
  hash BYTEA PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  expires BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS sessions_user ON sessions(user_id);
CREATE INDEX IF NOT EXISTS sessions_expires ON sessions(expires);
CREATE TABLE IF NOT EXISTS writes (
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  rev BIGINT NOT NULL,
  wid TEXT NOT NULL,
  PRIMARY KEY (user_id, rev)
);
CREATE INDEX IF NOT EXISTS writes_wid ON writes(user_id, wid);
CREATE TABLE IF NOT EXISTS login_failures (
  key TEXT PRIMARY KEY,
  failures BIGINT NOT NULL,
  until BIGINT NOT NULL,
  last BIGINT NOT NULL
);
INSERT INTO brovik_meta(key, value) VALUES ('schema', 1) ON CONFLICT (key) DO NOTHING;
)sql";

constexpr Oid kByteaOid = 17, kInt8Oid = 20, kTextOid = 25;
constexpr const char* kUniqueViolation = "23505";
constexpr const char* kNewId = "replace(gen_random_uuid()::text, '-', '')";  // 32 random lower-case hex digits

// Statement parameters, all sent in binary: the bytes of a text or bytea as
// they are (a document is not copied), a bigint as 8 bytes big-endian.
class Params {
 public:
  Params& text(std::string_view v) { return add(v.data(), v.size(), kTextOid); }
  Params& bytes(std::string_view v) { return add(v.data(), v.size(), kByteaOid); }
  Params& null(Oid type) { return add(nullptr, 0, type); }
  Params& integer(int64_t v) {
    std::string& b = owned_.emplace_back(8, '\0');
    auto u = static_cast<uint64_t>(v);
    for (int i = 7; i >= 0; --i, u >>= 8) b[static_cast<size_t>(i)] = static_cast<char>(u & 0xff);
    return add(b.data(), 8, kInt8Oid);
  }
  int size() const { return static_cast<int>(values_.size()); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }
  const Oid* types() const { return types_.data(); }

 private:
  Params& add(const char* p, size_t n, Oid type) {
    // A null pointer is SQL NULL; an empty value must not be one.
    values_.push_back(p ? (n ? p : "") : nullptr);
    lengths_.push_back(static_cast<int>(n));
    formats_.push_back(1);
    types_.push_back(type);
    return *this;
  }
  std::deque<std::string> owned_;  // stable addresses for the integers' bytes
  std::vector<const char*> values_;
  std::vector<int> lengths_, formats_;
  std::vector<Oid> types_;
};

// A statement's result, cleared on every way out; columns read as binary.
class Rows {
 public:
  explicit Rows(PGresult* r) : r_(r) {}
  Rows(Rows&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  ~Rows() { PQclear(r_); }
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  PGresult* get() const { return r_; }
  int count() const { return PQntuples(r_); }
  // Rows a command changed.
  int64_t changed() const {
    const char* n = PQcmdTuples(r_);
    return n && *n ? std::stoll(n) : 0;
  }
  bool isNull(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
  int64_t integer(int row, int col) const {
    const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(r_, row, col));
    if (PQgetlength(r_, row, col) != 8) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return static_cast<int64_t>(v);
  }
  std::string text(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<size_t>(PQgetlength(r_, row, col)));
  }

 private:
  PGresult* r_;
};

std::string trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

// A connection taken from the pool, handed back when it goes out of scope
// (or closed, when it broke).
class PostgresDb::Conn {
 public:
  Conn(PostgresDb* owner, PGconn* c) : owner_(owner), c_(c) {}
  Conn(Conn&& o) noexcept : owner_(o.owner_), c_(std::exchange(o.c_, nullptr)) {}
  ~Conn() {
    if (c_) owner_->giveBack(c_, PQstatus(c_) != CONNECTION_OK || PQtransactionStatus(c_) != PQTRANS_IDLE);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs one statement; `what` names it in an error. `unique` (when given)
  // is set when the statement broke a uniqueness rule.
  Result<Rows> run(const char* sql, const Params& p, std::string_view what, bool* unique = nullptr) {
    Rows r(PQexecParams(c_, sql, p.size(), p.types(), p.values(), p.lengths(), p.formats(), 1));
    return check(std::move(r), what, unique);
  }
  Result<Rows> run(const char* sql, std::string_view what) { return run(sql, Params(), what); }
  // Several statements without parameters (the schema).
  Status script(const char* sql, std::string_view what) {
    auto r = check(Rows(PQexec(c_, sql)), what, nullptr);
    return r.isOk() ? Status() : r.status();
  }

 private:
  Result<Rows> check(Rows r, std::string_view what, bool* unique) {
    PGresult* res = r.get();
    ExecStatusType st = res ? PQresultStatus(res) : PGRES_FATAL_ERROR;
    if (st == PGRES_TUPLES_OK || st == PGRES_COMMAND_OK) return r;
    if (PQstatus(c_) != CONNECTION_OK)
      return Status::error(std::string(what) + ": the connection to the database was lost (" +
                           trimmed(PQerrorMessage(c_)) + ")");
    const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
    if (unique) *unique = state && std::string_view(state) == kUniqueViolation;
    return Status::error(std::string(what) + ": " + trimmed(res ? PQresultErrorMessage(res) : PQerrorMessage(c_)));
  }

  PostgresDb* owner_;
  PGconn* c_;
};

namespace {

// BEGIN .. COMMIT, rolled back unless committed (a connection left inside a
// transaction is not handed back to the pool).
class Transaction {
 public:
  explicit Transaction(PostgresDb::Conn& c) : c_(c) {}
  ~Transaction() {
    if (open_) (void)c_.run("ROLLBACK", "rollback");
  }
  Status begin(const char* sql = "BEGIN") {
    auto r = c_.run(sql, "begin");
    open_ = r.isOk();
    return r.isOk() ? Status() : r.status();
  }
  Status commit() {
    auto r = c_.run("COMMIT", "commit");
    open_ = false;
    return r.isOk() ? Status() : r.status();
  }

 private:
  PostgresDb::Conn& c_;
  bool open_ = false;
};

Status statusOf(const Result<Rows>& r) { return r.isOk() ? Status() : r.status(); }

}  // namespace

PostgresDb::PostgresDb(std::string url) : url_(std::move(url)) {}

PostgresDb::~PostgresDb() {
  for (PGconn* c : idle_) PQfinish(c);
}

Result<PostgresDb::Conn> PostgresDb::take() {
  {
    std::lock_guard lock(poolMu_);
    if (!idle_.empty()) {
      PGconn* c = idle_.back();
      idle_.pop_back();
      return Conn(this, c);
    }
  }
  // A database that does not answer is given up on after 10 s unless the
  // URL says otherwise (its settings override the ones before it).
  const char* const keys[] = {"connect_timeout", "dbname", nullptr};
  const char* const values[] = {"10", url_.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, values, 1);
  if (!c || PQstatus(c) != CONNECTION_OK) {
    std::string why = c ? trimmed(PQerrorMessage(c)) : "out of memory";
    PQfinish(c);
    return Status::error("cannot connect to the database: " + why);
  }
  // Notices (such as "relation exists, skipping") are not errors; libpq
  // would print them on standard error.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  return Conn(this, c);
}

void PostgresDb::giveBack(PGconn* c, bool broken) {
  std::vector<PGconn*> dead;
  {
    std::lock_guard lock(poolMu_);
    if (broken) {
      // The others were opened to the same server: most likely as dead.
      dead.swap(idle_);
      dead.push_back(c);
    } else if (idle_.size() < kPoolKeep) {
      idle_.push_back(c);
    } else {
      dead.push_back(c);
    }
  }
  for (PGconn* d : dead) PQfinish(d);
}

Result<std::unique_ptr<PostgresDb>> PostgresDb::open(const std::string& url) {
  std::unique_ptr<PostgresDb> db(new PostgresDb(url));
  auto c = db->take();
  if (!c.isOk()) return c.status();
  Transaction tx(*c);
  if (Status s = tx.begin(); !s.isOk()) return s;
  if (auto r = c->run((std::string("SELECT pg_advisory_xact_lock(") + kSchemaLock + ")").c_str(), "create tables");
      !r.isOk())
    return r.status();
  if (Status s = c->script(kSchema, "create tables"); !s.isOk()) return s;
  auto v = c->run("SELECT value FROM brovik_meta WHERE key = 'schema'", "create tables");
  if (!v.isOk()) return v.status();
  if (v->count() != 1) return Status::error("create tables: no schema version");
  if (int64_t version = v->integer(0, 0); version > kSchemaVersion)
    return Status::error("made by a newer brovik-server (schema " + std::to_string(version) + ")");
  if (Status s = tx.commit(); !s.isOk()) return s;
  return db;
}

Status PostgresDb::addUser(const std::string& name, const std::string& passwordHash, int64_t now) {
  auto c = take();
  if (!c.isOk()) return c.status();
  // One statement: the account and its document come together or not at all.
  const std::string sql = std::string(
                              "WITH u AS (INSERT INTO users(name, hash, created, doc_id) VALUES ($1, $2, $3, ") +
                          kNewId +
                          ") RETURNING id) "
                          "INSERT INTO documents(user_id, rev, body, wid) SELECT id, 0, convert_to('{}', 'UTF8'), '' "
                          "FROM u";
  bool unique = false;
  auto r = c->run(sql.c_str(), Params().text(name).text(passwordHash).integer(now), "add account", &unique);
  if (!r.isOk() && unique) return Status::error("the account \"" + name + "\" exists already");
  return statusOf(r);
}

Result<std::optional<UserRow>> PostgresDb::findUser(const std::string& name) {
  auto c = take();
  if (!c.isOk()) return c.status();
  auto r = c->run("SELECT id, name, hash FROM users WHERE name = $1", Params().text(name), "find account");
  if (!r.isOk()) return r.status();
  if (r->count() == 0) return std::optional<UserRow>();
  return std::optional<UserRow>(UserRow{r->integer(0, 0), r->text(0, 1), r->text(0, 2)});
}

Status PostgresDb::setPassword(const std::string& name, const std::string& passwordHash) {
  auto c = take();
  if (!c.isOk()) return c.status();
  // Two statements: the delete takes a snapshot of its own, after the
  // update, so it also ends a session a login added while the update
  // waited for it (addSession).
  Transaction tx(*c);
  if (Status s = tx.begin(); !s.isOk()) return s;
  auto u = c->run("UPDATE users SET hash = $1 WHERE name = $2 RETURNING id", Params().text(passwordHash).text(name),
                  "set password");
  if (!u.isOk()) return u.status();
  if (u->count() == 0) return Status::error("no account \"" + name + "\"");
  if (auto d = c->run("DELETE FROM sessions WHERE user_id = $1", Params().integer(u->integer(0, 0)), "set password");
      !d.isOk())
    return d.status();
  return tx.commit();
}

Status PostgresDb::deleteUser(const std::string& name) {
  auto c = take();
  if (!c.isOk()) return c.status();
  // The document, the history and the sessions go with it (ON DELETE
  // CASCADE, which PostgreSQL always enforces).
  auto r = c->run("DELETE FROM users WHERE name = $1", Params().text(name), "delete account");
  if (!r.isOk()) return r.status();
  if (r->changed() == 0) return Status::error("no account \"" + name + "\"");
  return {};
}

Result<std::vector<UserInfo>> PostgresDb::users() {
  auto c = take();
  if (!c.isOk()) return c.status();
  auto r = c->run(
      "SELECT u.name, u.created, coalesce(d.rev, 0), coalesce(length(d.body), 0)::bigint "
      "FROM users u LEFT JOIN documents d ON d.user_id = u.id ORDER BY u.name COLLATE \"C\"",
      "list accounts");
  if (!r.isOk()) return r.status();
  std::vector<UserInfo> out;
  for (int i = 0; i < r->count(); ++i) out.push_back({r->text(i, 0), r->integer(i, 1), r->integer(i, 2), r->integer(i, 3)});
  return out;
}

Status PostgresDb::renameUser(const std::string& from, const std::string& to) {
  auto c = take();
  if (!c.isOk()) return c.status();
  bool unique = false;
  auto r = c->run("UPDATE users SET name = $2 WHERE name = $1", Params().text(from).text(to), "rename account",
                  &unique);
  if (!r.isOk() && unique) return Status::error("the account \"" + to + "\" exists already");
  if (!r.isOk()) return r.status();
  if (r->changed() == 0) return Status::error("no account \"" + from + "\"");
  return {};
}

Result<bool> PostgresDb::addSession(std::string_view tokenHash, int64_t userId, const std::string& passwordHash,
                                    int64_t expires) {
  auto c = take();
  if (!c.isOk()) return c.status();
  // FOR SHARE waits for a password change or removal in progress and then
  // sees its outcome; one that starts later waits for this insert.
  auto r = c->run(
      "INSERT INTO sessions(hash, user_id, expires) SELECT $1, id, $3 FROM users WHERE id = $2 AND hash = $4 "
      "FOR SHARE",
      Params().bytes(tokenHash).integer(userId).integer(expires).text(passwordHash), "add session");
  if (!r.isOk()) return r.status();
  if (r->changed() != 1) return false;
  auto trim = c->run(
      "DELETE FROM sessions WHERE user_id = $1 AND hash NOT IN "
      "(SELECT hash FROM sessions WHERE user_id = $1 ORDER BY expires DESC, hash LIMIT $2)",
      Params().integer(userId).integer(kMaxSessions), "end the oldest sessions");
  if (!trim.isOk()) return trim.status();
  return true;
}

Result<std::optional<SessionRow>> PostgresDb::findSession(std::string_view tokenHash) {
  auto c = take();
  if (!c.isOk()) return c.status();
  auto r = c->run(
      "SELECT s.user_id, u.name, s.expires, u.doc_id FROM sessions s JOIN users u ON u.id = s.user_id "
      "WHERE s.hash = $1",
      Params().bytes(tokenHash), "find session");
  if (!r.isOk()) return r.status();
  if (r->count() == 0) return std::optional<SessionRow>();
  return std::optional<SessionRow>(SessionRow{r->integer(0, 0), r->text(0, 1), r->integer(0, 2), r->text(0, 3)});
}

Status PostgresDb::setSessionExpiry(std::string_view tokenHash, int64_t expires) {
  auto c = take();
  if (!c.isOk()) return c.status();
  return statusOf(c->run("UPDATE sessions SET expires = $2 WHERE hash = $1",
                         Params().bytes(tokenHash).integer(expires), "extend session"));
}

Status PostgresDb::deleteSession(std::string_view tokenHash) {
  auto c = take();
  if (!c.isOk()) return c.status();
  return statusOf(c->run("DELETE FROM sessions WHERE hash = $1", Params().bytes(tokenHash), "end session"));
}

Status PostgresDb::deleteExpiredSessions(int64_t now) {
  auto c = take();
  if (!c.isOk()) return c.status();
  return statusOf(
      c->run("DELETE FROM sessions WHERE expires <= $1", Params().integer(now), "remove expired sessions"));
}

Status PostgresDb::checkpoint() { return {}; }

Result<std::optional<Document>> PostgresDb::readDocument(int64_t userId, const std::vector<std::string>& ask,
                                                         bool withText) {
  auto c = take();
  if (!c.isOk()) return c.status();
  // One snapshot for the document, its write id and the history answers.
  Transaction tx(*c);
  if (!ask.empty())
    if (Status s = tx.begin("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !s.isOk()) return s;
  auto r = c->run(withText ? "SELECT d.rev, d.wid, u.doc_id, "
                             "(SELECT coalesce(min(w.rev), d.rev + 1) FROM writes w WHERE w.user_id = d.user_id), "
                             "d.body FROM documents d JOIN users u ON u.id = d.user_id WHERE d.user_id = $1"
                           : "SELECT d.rev, d.wid, u.doc_id, "
                             "(SELECT coalesce(min(w.rev), d.rev + 1) FROM writes w WHERE w.user_id = d.user_id) "
                             "FROM documents d JOIN users u ON u.id = d.user_id WHERE d.user_id = $1",
                  Params().integer(userId), "read document");
  if (!r.isOk()) return r.status();
  if (r->count() == 0) return std::optional<Document>();
  Document doc;
  doc.rev = r->integer(0, 0);
  doc.writeId = r->text(0, 1);
  doc.docId = r->text(0, 2);
  doc.historyFrom = r->integer(0, 3);
  if (withText) doc.text = std::make_shared<const std::string>(r->text(0, 4));
  for (const std::string& wid : ask) {
    auto q = c->run("SELECT rev FROM writes WHERE user_id = $1 AND wid = $2", Params().integer(userId).text(wid),
                    "read history");
    if (!q.isOk()) return q.status();
    if (q->count() > 0) doc.known.emplace_back(wid, q->integer(0, 0));
  }
  if (!ask.empty())
    if (Status s = tx.commit(); !s.isOk()) return s;
  return std::optional<Document>(std::move(doc));
}

Result<PutOutcome> PostgresDb::putDocument(int64_t userId, int64_t expectRev, std::string_view text,
                                           std::string_view writeId) {
  auto c = take();
  if (!c.isOk()) return c.status();
  // One statement, so one transaction: the revision test and the write, the
  // history entry and the pruning of the history beyond the kept number.
  static const std::string sql =
      std::string("WITH u AS (UPDATE documents SET rev = rev + 1, body = $1, wid = coalesce($4, ") + kNewId +
      ") WHERE user_id = $2 AND rev = $3 RETURNING user_id, rev, wid), "
      "h AS (INSERT INTO writes(user_id, rev, wid) SELECT user_id, rev, wid FROM u "
      "ON CONFLICT (user_id, rev) DO UPDATE SET wid = excluded.wid), "
      "p AS (DELETE FROM writes w USING u WHERE w.user_id = u.user_id AND w.rev <= u.rev - $5) "
      "SELECT rev, wid FROM u";
  Params p;
  p.bytes(text).integer(userId).integer(expectRev);
  if (writeId.empty())
    p.null(kTextOid);
  else
    p.text(writeId);
  p.integer(kHistoryKept);
  auto r = c->run(sql.c_str(), p, "write document");
  if (!r.isOk()) return r.status();
  if (r->count() == 1) return PutOutcome{true, r->integer(0, 0), r->text(0, 1)};
  auto cur = c->run("SELECT rev FROM documents WHERE user_id = $1", Params().integer(userId), "write document");
  if (!cur.isOk()) return cur.status();
  if (cur->count() == 0) return PutOutcome{false, -1, {}};
  return PutOutcome{false, cur->integer(0, 0), {}};
}

Result<int64_t> PostgresDb::importFrom(Db& source) {
  auto c = take();
  if (!c.isOk()) return c.status();
  Transaction tx(*c);
  if (Status s = tx.begin(); !s.isOk()) return s;
  // No other process adds an account before the copy is committed.
  if (auto r = c->run("LOCK TABLE users IN EXCLUSIVE MODE", "copy accounts"); !r.isOk()) return r.status();
  auto any = c->run("SELECT 1 FROM users LIMIT 1", "copy accounts");
  if (!any.isOk()) return any.status();
  if (any->count() > 0) return Status::error("the PostgreSQL database has accounts already; it must be empty");
  int64_t n = 0;
  Status s = source.exportAccounts([&](const AccountCopy& a) -> Status {
    auto u = c->run("INSERT INTO users(name, hash, created, doc_id) VALUES ($1, $2, $3, $4) RETURNING id",
                    Params().text(a.name).text(a.passwordHash).integer(a.created).text(a.docId), "copy account");
    if (!u.isOk()) return u.status();
    const int64_t id = u->integer(0, 0);
    if (auto r = c->run("INSERT INTO documents(user_id, rev, body, wid) VALUES ($1, $2, $3, $4)",
                        Params().integer(id).integer(a.rev).bytes(a.body).text(a.writeId), "copy document");
        !r.isOk())
      return r.status();
    for (const auto& session : a.sessions)
      if (auto r = c->run("INSERT INTO sessions(hash, user_id, expires) VALUES ($1, $2, $3)",
                          Params().bytes(session.tokenHash).integer(id).integer(session.expires), "copy session");
          !r.isOk())
        return r.status();
    for (const auto& [rev, wid] : a.history)
      if (auto r = c->run("INSERT INTO writes(user_id, rev, wid) VALUES ($1, $2, $3)",
                          Params().integer(id).integer(rev).text(wid), "copy history");
          !r.isOk())
        return r.status();
    ++n;
    return {};
  });
  if (!s.isOk()) return s;
  if (Status cs = tx.commit(); !cs.isOk()) return cs;
  return n;
}

namespace {

// Failed logins in the table login_failures, one row per key: every
// process sees every failure.
class PostgresThrottle final : public LoginThrottle {
 public:
  PostgresThrottle(Config c, std::function<Result<PostgresDb::Conn>()> take) : c_(c), take_(std::move(take)) {}

  Result<int64_t> waitMs(const std::string& key, int64_t now) override {
    auto c = take_();
    if (!c.isOk()) return c.status();
    auto r = c->run("SELECT greatest(until - $2, 0) FROM login_failures WHERE key = $1",
                    Params().text(key).integer(now), "read login failures");
    if (!r.isOk()) return r.status();
    return r->count() ? r->integer(0, 0) : int64_t{0};
  }

  Status failure(const std::string& key, int64_t now) override {
    auto c = take_();
    if (!c.isOk()) return c.status();
    // The count and the lock it earns in one transaction: the row is locked
    // from the count on, so two processes counting at once each see the
    // other's failure.
    Transaction tx(*c);
    if (Status s = tx.begin(); !s.isOk()) return s;
    auto r = c->run(
        "INSERT INTO login_failures AS f (key, failures, until, last) VALUES ($1, 1, 0, $2) "
        "ON CONFLICT (key) DO UPDATE SET failures = least(f.failures + 1, 1000), last = $2 RETURNING failures",
        Params().text(key).integer(now), "count login failure");
    if (!r.isOk()) return r.status();
    if (int64_t delay = lockMs(c_, static_cast<int>(r->integer(0, 0))); delay > 0)
      if (auto u = c->run("UPDATE login_failures SET until = greatest(until, $2) WHERE key = $1",
                          Params().text(key).integer(now + delay), "count login failure");
          !u.isOk())
        return u.status();
    if (Status s = tx.commit(); !s.isOk()) return s;
    // Now and then, the keys that are no longer locked and whose last
    // failure is a day old are forgotten (made-up names fill no disk).
    if (++count_ % 1024 == 0) {
      constexpr int64_t kDay = 24 * 60 * 60 * 1000;
      (void)c->run("DELETE FROM login_failures WHERE until <= $1 AND last < $2",
                   Params().integer(now).integer(now - kDay), "prune login failures");
    }
    return {};
  }

  Status success(const std::string& key) override {
    auto c = take_();
    if (!c.isOk()) return c.status();
    return statusOf(c->run("DELETE FROM login_failures WHERE key = $1", Params().text(key), "clear login failures"));
  }

 private:
  Config c_;
  std::function<Result<PostgresDb::Conn>()> take_;
  std::atomic<uint64_t> count_{0};
};

}  // namespace

std::unique_ptr<LoginThrottle> PostgresDb::makeThrottle(LoginThrottle::Config config) {
  return std::make_unique<PostgresThrottle>(config, [this] { return take(); });
}

}  // namespace brovik::server
