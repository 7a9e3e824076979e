/*
 * Turns one HTTP request into one response over the database, with a session cookie standing for
 * the login. The head check can refuse a request before its body is read; the full exchange then
 * checks the marker again, picks a handler by path and method, and turns a thrown exception into a
 * 500. Login creates the session row whose token the document handlers look up first, so they run
 * only for an account with an unexpired session. Errors go out through one JSON helper, while
 * internal reasons go only into the exchange's note. Locks, throttle and login counter are shared
 * by concurrent requests; the other state of a request lives in its own arguments and locals.
 */
#include "server/service.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "base/text.h"
#include "store/json.h"

namespace brovik::server {

namespace {

void answerJSON(Response& res, int status, std::string body) {
  res.status = status;
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.setHeader("X-Content-Type-Options", "nosniff");
  // A response carries its text in either body or sharedBody. Dropping the shared one here keeps
  // an error from going out with a document attached; a caller that wants sharedBody must set it
  // after this call.
  res.sharedBody.reset();
  res.body = std::move(body);
}

void answerError(Response& res, int status, std::string_view text) {
  std::string body = "{\"error\":";
  appendJSONString(body, text);
  body += '}';
  answerJSON(res, status, std::move(body));
}

void internalError(Response& res, Exchange& ex, const Status& s) {
  ex.note = s.message();
  answerError(res, 500, "서버에 문제가 생겼어요. 잠시 후 다시 시도해 주세요.");
}

void unauthorized(Response& res) { answerError(res, 401, "다시 로그인해 주세요."); }

// Strips spaces and tabs only. The result is a view into the caller's text and must not outlive
// it.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A revision as the desktop program sends it: a decimal integer, no quotes.
std::optional<int64_t> parseRevision(std::string_view s) {
  s = trimSpace(s);
  // Eighteen digits are at most 999,999,999,999,999,999, which fits int64_t, so the loop below
  // cannot overflow. Signs and quotes fail the digit test: 12 is read, while -1 and "12" are
  // refused.
  if (s.empty() || s.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The items of a comma-separated header value, trimmed; empty ones dropped.
std::vector<std::string_view> splitList(std::string_view v) {
  std::vector<std::string_view> out;
  while (!v.empty()) {
    size_t comma = v.find(',');
    std::string_view item = trimSpace(v.substr(0, comma));
    if (!item.empty()) out.push_back(item);
    v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
  }
  return out;
}

// An age of 0 makes the browser drop the cookie, which is how logout uses this.
std::string cookieHeader(std::string_view token, int64_t maxAgeSeconds, bool secure) {
  std::string c = std::string(wire::kSessionCookie) + "=" + std::string(token) +
                  "; Path=/; Max-Age=" + std::to_string(maxAgeSeconds) + "; HttpOnly; SameSite=Strict";
  if (secure) c += "; Secure";
  return c;
}

}  // namespace

int64_t systemNowMs() {
  using namespace std::chrono;
  // Wall-clock time, because expiry times are stored in the database and must keep their meaning
  // after a restart.
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool wellFormedWriteId(std::string_view id) {
  return id.size() == 32 &&
         std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The first cookie of exactly this name wins, across all Cookie headers; the header's name is
// matched without regard to case, the cookie's is not. From "a=1; brovik_session=tok1 ; b=2" the
// result is tok1, and one pair of surrounding quotes is removed.
std::string sessionCookie(const Request& req) {
  for (const auto& [k, v] : req.headers) {
    if (!equalFold(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = trimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || trimSpace(part.substr(0, eq)) != wire::kSessionCookie) continue;
      std::string_view value = trimSpace(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return {};
}

Service::Service(Db& db, ServiceConfig config, ClockFn now)
    : db_(db), cfg_(config), now_(std::move(now)), throttle_(db.makeThrottle(config.throttle)) {
  // The hash is of a fresh random token that is not kept, so it costs a normal password check
  // without belonging to any account.
  auto h = hashPassword(newToken());
  if (h.isOk()) dummyHash_ = std::move(*h);
}

const Service::Route Service::kRoutes[] = {
    {wire::kLoginPath, "POST", &Service::login},
    {wire::kLogoutPath, "POST", &Service::logout},
    {wire::kDataPath, "GET", &Service::getData},
    {wire::kDataPath, "PUT", &Service::putData},
};

void Service::handle(Request& req, Response& res, Exchange& ex) {
  try {
    if (req.header(wire::kMarkerHeader) != wire::kMarker) {
      answerError(res, 403, "Brovik 프로그램의 요청이 아니에요.");
      return;
    }
    // Collects the methods of rows whose path matched but whose method did not. If it stays empty
    // the path is unknown (404); otherwise it becomes the Allow header of a 405, for example "GET,
    // HEAD, PUT" for the data path.
    std::string allow;
    for (const Route& r : kRoutes) {
      if (r.path != req.path) continue;
      if (r.method == req.method || (r.method == "GET" && req.method == "HEAD")) return (this->*r.handler)(req, res, ex);
      if (!allow.empty()) allow += ", ";
      allow += r.method == "GET" ? "GET, HEAD" : r.method;
    }
    if (allow.empty()) return answerError(res, 404, "없는 주소예요.");
    res.setHeader("Allow", allow);
    answerError(res, 405, "이 주소는 그 요청 방식을 받지 않아요.");
  } catch (const std::exception& e) {
    // The handler may have failed halfway, so headers it already set, such as a cookie or a
    // revision, must not go out with the 500.
    res.headers.clear();
    internalError(res, ex, Status::error(std::string("unexpected: ") + e.what()));
  } catch (...) {
    res.headers.clear();
    internalError(res, ex, Status::error("unexpected failure"));
  }
}

bool Service::admitsBody(const Request& head, Response& res, bool* vouched) const {
  // Cleared before any check, so every refusal leaves it false whatever the caller had in it.
  if (vouched) *vouched = false;
  if (head.header(wire::kMarkerHeader) != wire::kMarker) {
    answerError(res, 403, "Brovik 프로그램의 요청이 아니에요.");
    return false;
  }
  if (head.path == wire::kDataPath && head.method == "PUT") {
    if (!liveSession(sessionCookie(head))) {
      unauthorized(res);
      return false;
    }
    if (vouched) *vouched = true;
  }
  if (head.path == wire::kLoginPath) {
    const std::string len = head.header("Content-Length");
    // The length test comes first so that the number stays within the range of stoul. 65536 passes
    // and 65537 is refused; a request without the header passes here and is measured by login once
    // its body is there.
    if (len.size() > 9 || (!len.empty() && std::stoul(len) > kMaxLoginBody)) {
      answerError(res, 413, "로그인 요청이 너무 커요.");
      return false;
    }
  }
  return true;
}

bool Service::liveSession(const std::string& token) const {
  if (!wellFormedToken(token)) return false;
  auto row = db_.findSession(tokenHash(token));
  // A database that cannot answer now refuses nothing here: the handler
  // looks again and answers with what it finds.
  if (!row.isOk()) return true;
  // The same boundary as in session: a row expiring exactly now is already dead. Unlike session,
  // this neither extends nor deletes the row.
  return row->has_value() && (*row)->expires > now_();
}

void Service::login(Request& req, Response& res, Exchange& ex) {
  if (req.body.size() > kMaxLoginBody) {
    answerError(res, 413, "로그인 요청이 너무 커요.");
    return;
  }
  auto doc = decodeObj(req.body);
  // Both pointers refer into doc, which therefore has to live until the password has been
  // verified.
  const JsonValue* user = doc.isOk() ? doc->value().find("username") : nullptr;
  const JsonValue* pass = doc.isOk() ? doc->value().find("password") : nullptr;
  if (!user || !pass || !user->isString() || !pass->isString()) {
    answerError(res, 400, "로그인 요청을 읽지 못했어요.");
    return;
  }
  // A name no account can have is refused before anything is locked,
  // counted or hashed: a flood of made-up long names costs neither memory
  // nor time.
  const std::optional<std::string> wanted = loginName(user->asString());
  if (!wanted) {
    answerError(res, 401, "아이디 또는 비밀번호가 맞지 않아요.");
    return;
  }
  const std::string& name = *wanted;
  // This one spelling serves the log, the throttle keys and the lookup. " ALICE " and "alice" are
  // the same account, and so share one failure count.
  ex.account = name;
  struct Counted {
    std::atomic<int>& n;
    ~Counted() { --n; }
  } counted{loginsAtOnce_};
  // fetch_add returns the count before this login, so with eight running the ninth sees 8 and is
  // refused. The guard object above takes the increment back on every way out, this refusal
  // included.
  if (loginsAtOnce_.fetch_add(1) >= kMaxLoginsAtOnce) {
    res.setHeader("Retry-After", "1");
    answerError(res, 503, "로그인이 몰려 있어요. 잠시 후 다시 시도해 주세요.");
    return;
  }
  // The prefixes keep an account whose name looks like an address from sharing that address's lock
  // and count.
  const std::string userKey = "user:" + name;
  const std::string addrKey = "addr:" + ex.peer;
  // Always the account's lock first, then the address's: no two logins can
  // wait for each other's.
  KeyedLocks::Guard userGuard = loginLocks_.lock(userKey);
  std::optional<KeyedLocks::Guard> addrGuard;
  // Clients without a known address take no address lock and are throttled by account alone;
  // otherwise they would all share one key.
  if (!ex.peer.empty()) addrGuard.emplace(&loginLocks_, addrKey);
  const int64_t now = now_();
  auto wait = throttle_->waitMs(userKey, now);
  if (!wait.isOk()) return internalError(res, ex, wait.status());
  if (!ex.peer.empty()) {
    auto addrWait = throttle_->waitMs(addrKey, now);
    if (!addrWait.isOk()) return internalError(res, ex, addrWait.status());
    *wait = std::max(*wait, *addrWait);
  }
  if (*wait > 0) {
    // The password is not even checked while locked: guessing gets no answer.
    int64_t secs = (*wait + 999) / 1000;
    // Rounded up, so a client that waits this long does not come back early: 1 ms gives 1 second
    // and 1500 ms gives 2. Rounding down could announce 0 while still locked.
    res.setHeader("Retry-After", std::to_string(secs));
    answerError(res, 429, "로그인 시도가 너무 많아요. " + std::to_string(secs) + "초 뒤에 다시 시도해 주세요.");
    return;
  }

  auto found = db_.findUser(name);
  if (!found.isOk()) return internalError(res, ex, found.status());
  // An unknown name is checked against a dummy hash, so the answer takes as
  // long as for a known one and does not tell which names exist.
  const std::string& hash = found->has_value() ? (*found)->passwordHash : dummyHash_;
  // The order matters: verifyPassword has to run even for an unknown name. Testing has_value()
  // first would skip the hashing and make such answers faster.
  bool good = verifyPassword(pass->asString(), hash) && found->has_value();
  if (!good) {
    // The clock is read again because the password check takes time, and the failure counts from
    // its end.
    Status s = throttle_->failure(userKey, now_());
    if (s.isOk() && !ex.peer.empty()) s = throttle_->failure(addrKey, now_());
    if (!s.isOk()) return internalError(res, ex, s);
    answerError(res, 401, "아이디 또는 비밀번호가 맞지 않아요.");
    return;
  }
  Status cleared = throttle_->success(userKey);
  if (cleared.isOk() && !ex.peer.empty()) cleared = throttle_->success(addrKey);
  if (!cleared.isOk()) return internalError(res, ex, cleared);

  const int64_t t = now_();
  if (Status s = db_.deleteExpiredSessions(t); !s.isOk()) return internalError(res, ex, s);
  std::string token = newToken();
  // The database gets only the token's hash; the token itself leaves in the cookie. The password
  // hash that was just verified goes along, so that no session is added if the account no longer
  // has it.
  auto added = db_.addSession(tokenHash(token), (*found)->id, hash, t + cfg_.sessionTtlMs);
  if (!added.isOk()) return internalError(res, ex, added.status());
  if (!*added) {
    // The password changed, or the account went, while it was checked.
    answerError(res, 401, "아이디 또는 비밀번호가 맞지 않아요.");
    return;
  }
  // The lifetime is kept in milliseconds and Max-Age counts seconds: 90 days become 7776000.
  res.setHeader("Set-Cookie", cookieHeader(token, cfg_.sessionTtlMs / 1000, cfg_.secureCookie));
  answerJSON(res, 200, "{\"ok\":true}");
}

void Service::logout(Request& req, Response& res, Exchange& ex) {
  std::string token = sessionCookie(req);
  if (wellFormedToken(token)) {
    std::string h = tokenHash(token);
    auto row = db_.findSession(h);
    // This lookup only names the account for the log, so its failure is ignored. A failed delete
    // is reported, since the session would still be usable.
    if (row.isOk() && row->has_value()) ex.account = (*row)->userName;
    if (Status s = db_.deleteSession(h); !s.isOk()) return internalError(res, ex, s);
  }
  // Sent even when the request had no valid session, so logging out twice succeeds both times.
  res.setHeader("Set-Cookie", cookieHeader("", 0, cfg_.secureCookie));
  res.setHeader("Cache-Control", "no-store");
  res.status = 204;
}

std::optional<SessionRow> Service::session(const Request& req, Response& res, Exchange& ex) {
  std::string token = sessionCookie(req);
  if (!wellFormedToken(token)) {
    unauthorized(res);
    return std::nullopt;
  }
  std::string h = tokenHash(token);
  auto row = db_.findSession(h);
  if (!row.isOk()) {
    internalError(res, ex, row.status());
    return std::nullopt;
  }
  if (!row->has_value()) {
    unauthorized(res);
    return std::nullopt;
  }
  SessionRow s = **row;
  const int64_t now = now_();
  // The row is deleted, not just refused, so that a clock set back later does not revive the
  // session.
  if (s.expires <= now) {
    (void)db_.deleteSession(h);  // a failure leaves a dead row that the next login sweeps
    unauthorized(res);
    return std::nullopt;
  }
  // Sliding expiry, written at most about once a day per session (every
  // tenth of the lifetime when that is shorter), not on every request.
  const int64_t step = std::min<int64_t>(cfg_.sessionTtlMs / 10, 24LL * 60 * 60 * 1000);
  // With 90 days the step is one day: 89.5 days left writes nothing, 88.9 days left sets the
  // expiry to 90 days from now. With a lifetime of 5 days the step is 12 hours.
  if (s.expires - now < cfg_.sessionTtlMs - step) {
    if (Status st = db_.setSessionExpiry(h, now + cfg_.sessionTtlMs); !st.isOk()) {
      internalError(res, ex, st);
      return std::nullopt;
    }
  }
  ex.account = s.userName;
  return s;
}

void Service::getData(Request& req, Response& res, Exchange& ex) {
  auto s = session(req, res, ex);
  if (!s) return;
  std::vector<std::string> ask;
  // Kept in a named string because splitList returns views into it. Malformed ids are skipped
  // without an error, and ids past the eighth are ignored.
  const std::string askHeader = req.header(wire::kKnownWrites);
  for (std::string_view id : splitList(askHeader))
    if (wellFormedWriteId(id) && ask.size() < kMaxKnownWrites) ask.emplace_back(id);
  const std::string ifHead = std::string(trimSpace(req.header(wire::kIfHead)));
  // A device that names the head it holds gets only the headers when the
  // head has not moved; the text is then not even read.
  auto head = db_.readDocument(s->userId, ask, ifHead.empty());
  if (!head.isOk()) return internalError(res, ex, head.status());
  if (!head->has_value()) return unauthorized(res);  // the account was deleted meanwhile
  Document doc = std::move(**head);
  // The first read came without text, and the head is not the one the device holds. The whole
  // document is replaced, not just its text, because a write between the two reads could otherwise
  // pair a new text with an old revision.
  if (!ifHead.empty() && (doc.writeId != ifHead || doc.writeId.empty())) {
    auto full = db_.readDocument(s->userId, ask, true);
    if (!full.isOk()) return internalError(res, ex, full.status());
    if (!full->has_value()) return unauthorized(res);
    doc = std::move(**full);
  }
  // Text is missing only when the device's head matched, so its presence decides between 200 and
  // 304.
  if (doc.text) {
    answerJSON(res, 200, {});
    res.sharedBody = std::move(doc.text);
  } else {
    res.status = 304;
    res.setHeader("Cache-Control", "no-store");
  }
  // Set for 200 and 304 alike, so a device whose text is current still learns the revision and the
  // document's identity.
  res.setHeader(wire::kRev, std::to_string(doc.rev));
  res.setHeader(wire::kDocId, doc.docId);
  if (!doc.writeId.empty()) res.setHeader(wire::kWriteId, doc.writeId);
  res.setHeader(wire::kHistoryFrom, std::to_string(doc.historyFrom));
  // Sent whenever at least one valid id was asked about, even with an empty value, which tells the
  // device that none of them is known. An id stored as revision 1 appears as the id followed by
  // ":1".
  if (!ask.empty()) {
    std::string known;
    for (const auto& [id, rev] : doc.known) {
      if (!known.empty()) known += ", ";
      known += id + ":" + std::to_string(rev);
    }
    res.setHeader(wire::kKnownWrites, known);
  }
}

void Service::putData(Request& req, Response& res, Exchange& ex) {
  auto s = session(req, res, ex);
  if (!s) return;
  std::string ifMatch = req.header("If-Match");
  if (ifMatch.empty()) {
    answerError(res, 428, "If-Match 헤더에 리비전을 보내 주세요.");
    return;
  }
  auto expect = parseRevision(ifMatch);
  if (!expect) {
    answerError(res, 400, "If-Match 헤더의 리비전을 읽지 못했어요.");
    return;
  }
  if (req.body.size() > wire::kMaxDocumentBytes) {
    answerError(res, 413, "문서가 너무 커요. (최대 8 MiB)");
    return;
  }
  // The desktop program's own decoder decides what a document is (checked
  // without building values: the text is stored as it is). An empty body or
  // `null`, which that decoder reads as {}, is not a document either.
  std::string_view bare = req.body;
  auto jsonSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!bare.empty() && jsonSpace(bare.front())) bare.remove_prefix(1);
  while (!bare.empty() && jsonSpace(bare.back())) bare.remove_suffix(1);
  // Checked before anything is stored; `bare` is a view into req.body, so it must not be used
  // after the move below.
  if (bare.empty() || bare == "null" || !checkObj(req.body).isOk()) {
    answerError(res, 400, "문서가 JSON 객체가 아니에요.");
    return;
  }
  const std::string writeId = std::string(trimSpace(req.header(wire::kWriteId)));
  // A missing id is allowed, and the answer then carries the id the write was given. A malformed
  // one is refused rather than replaced, since the device would later ask about an id that was
  // never stored.
  if (!writeId.empty() && !wellFormedWriteId(writeId)) {
    answerError(res, 400, "X-Write-Id 헤더를 읽지 못했어요.");
    return;
  }
  std::string text = std::move(req.body);
  auto out = db_.putDocument(s->userId, *expect, text, writeId);
  if (!out.isOk()) return internalError(res, ex, out.status());
  if (out->stored) {
    res.status = 204;
    res.setHeader(wire::kRev, std::to_string(out->rev));
    res.setHeader(wire::kWriteId, out->writeId);
    res.setHeader(wire::kDocId, s->docId);
    res.setHeader("Cache-Control", "no-store");
    return;
  }
  if (out->rev < 0) return unauthorized(res);  // the account was deleted meanwhile
  // A conflict names the revision the database reported and the document's identity, so the device
  // can tell what it has to catch up with. These headers stay in place because answerError adds
  // only its own.
  res.setHeader(wire::kRev, std::to_string(out->rev));
  res.setHeader(wire::kDocId, s->docId);
  answerError(res, 409, "서버의 문서가 그 사이에 바뀌었어요.");
}

}  // namespace brovik::server
