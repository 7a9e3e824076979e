// The sync server's exchange: log in, read the document, write it
// conditionally, log out. A plain function of a request to a response over
// the database, so it can be driven without sockets; the program wires it to
// the HTTP server (server/cli.cpp).
//
// Every request must carry the marker header "X-Brovik" (a page of another
// site cannot add it without a CORS preflight, which this server never
// grants). Errors are JSON objects {"error": text} with a Korean text the
// desktop program shows as it is.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/wire.h"
#include "server/auth.h"
#include "server/db.h"
#include "server/names.h"

namespace brovik::server {

// The largest login body (a name and a password).
inline constexpr size_t kMaxLoginBody = 64 * 1024;
// Logins one process checks at once, those waiting for a password hash's
// turn among them; more are answered 503 at once. Each would hold a worker
// thread while it waited: a flood from addresses the throttle has not
// locked yet would take every worker from the logged-in.
inline constexpr int kMaxLoginsAtOnce = 8;

struct ServiceConfig {
  int64_t sessionTtlMs = 90LL * 24 * 60 * 60 * 1000;  // sliding: every use extends it
  LoginThrottle::Config throttle;
  bool secureCookie = false;  // add "Secure" to the session cookie (served over TLS)
};

// What the log line of one request needs beyond the request and answer.
struct Exchange {
  std::string peer;     // the client's address ("" when unknown); in: throttling key
  std::string account;  // out: the account the request acted for, "" when none
  std::string note;     // out: an internal error to log (never a secret)
};

// Milliseconds since the Unix epoch.
using ClockFn = std::function<int64_t()>;
int64_t systemNowMs();

class Service {
 public:
  // `db` must outlive the service. `now` is read for session expiry and for
  // the login throttle (tests move it instead of sleeping).
  Service(Db& db, ServiceConfig config, ClockFn now = systemNowMs);

  // Answers one request. Never throws: an unexpected failure is a 500 with
  // the reason in `ex.note`. Thread-safe.
  void handle(Request& req, Response& res, Exchange& ex);

  // The decision on a request's head before its body is read (the HTTP
  // server's head check): false, with the answer in `res`, for a body that
  // handle would refuse anyway: no marker, a document write without a live
  // session (a forged cookie makes the server read nothing), a login body
  // over its limit. A document write costs one indexed read of the session
  // table (under WAL a read never waits for a write); nothing else reads
  // the database. `vouched` (when given) is set for a document write with a
  // live session: the body of a logged-in client. Thread-safe.
  bool admitsBody(const Request& head, Response& res, bool* vouched = nullptr) const;

 private:
  void login(Request& req, Response& res, Exchange& ex);
  void logout(Request& req, Response& res, Exchange& ex);
  void getData(Request& req, Response& res, Exchange& ex);
  void putData(Request& req, Response& res, Exchange& ex);

  // One row per path and method the protocol answers (GET answers HEAD too).
  struct Route {
    std::string_view path;
    std::string_view method;
    void (Service::*handler)(Request&, Response&, Exchange&);
  };
  static const Route kRoutes[];
  // Whether `token` names a session that has not expired (true also when
  // the database cannot tell now).
  bool liveSession(const std::string& token) const;
  // The session's account, or nullopt after answering 401 (or 500).
  std::optional<SessionRow> session(const Request& req, Response& res, Exchange& ex);

  Db& db_;
  ServiceConfig cfg_;
  ClockFn now_;
  std::unique_ptr<LoginThrottle> throttle_;  // the database's kind
  // Per process: where several processes share a PostgreSQL database, a
  // burst of guesses at one account spread over them may have one guess
  // per process checked before the first failure counts; the failures
  // still all count.
  KeyedLocks loginLocks_;
  std::atomic<int> loginsAtOnce_{0};
  std::string dummyHash_;  // checked for unknown names, so they take as long as known ones
};

// Write ids name one stored document: 32 lower-case hex digits (128 random
// bits), chosen by the device before it sends the PUT.
bool wellFormedWriteId(std::string_view id);
// How many write ids one GET may ask about.
inline constexpr size_t kMaxKnownWrites = 8;

// The value of the session cookie in the request's Cookie headers, or "".
std::string sessionCookie(const Request& req);

}  // namespace brovik::server
