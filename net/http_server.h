// The HTTP/1.1 server behind the program's own Request/Response types. The one
// place that knows the HTTP library.
//
// What a client can make it do is bounded: request heads of at most kMaxHeader
// bytes that must arrive whole within the header deadline, bodies of at most
// kMaxBody bytes (chunked ones too, checked while they are read), a bounded
// number of connections, and a deadline for every read and write. Handlers run
// on worker threads of their own (all but the quick handler, which must never
// block), so a slow handler or a slow client never holds up another
// connection's requests. Encoded bodies (Content-Encoding)
// are refused with 415 unread; Range is ignored (answers are always whole);
// answers are never compressed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/status.h"
#include "base/http.h"
#include "base/wire.h"

namespace brovik {

class HttpServer {
 public:
  // Request bodies are read whole up to this many bytes; a longer body is
  // answered 413 "Request Entity Too Large" before any handler runs. The data
  // endpoint needs 8 MiB plus one byte to tell "exactly 8 MiB" from "more".
  static constexpr size_t kMaxBody = wire::kMaxDocumentBytes + 1;
  // The request line and header fields together; a longer head gets 431.
  static constexpr size_t kMaxHeader = 32 * 1024;

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on `address` (an IP address such as "127.0.0.1", "::1"
  // or "0.0.0.0") at `port`, 0 letting the system pick one; returns the bound
  // port. Linux: a fixed port is bound with SO_REUSEADDR (rebindable at once
  // after a crash); Windows: with SO_EXCLUSIVEADDRUSE (nobody binds beside
  // it). Call before serve; may be called again after a failure.
  Result<int> bind(const std::string& address, int port = 0);

  // Every request goes to `handler` (set before serve). The handler runs on a
  // worker thread, one request of a connection at a time, and must not throw
  // (an escaped exception becomes a bare 500).
  void setHandler(Handler handler);

  // Answers requests without a body on the I/O thread itself when it can
  // (see QuickHandler): no hand-over to a worker and back, which is most of a
  // small answer's time. Whatever it declines goes to the handler above. It
  // holds up every connection while it runs, so only routes that never block
  // belong in it. Set before serve; none: every request goes to a worker.
  void setQuickHandler(QuickHandler quick);

  // A head check's decision: false refuses the body; true reads it; vouched()
  // reads it as the body of a client the owner knows (a live session, the
  // right key). Under the connection limit a vouched body is displaced only
  // after every other body, so bodies that anyone may send (a login's)
  // cannot push it out however many of them trickle in.
  struct BodyVerdict {
    BodyVerdict(bool read) : read(read) {}  // NOLINT(google-explicit-constructor): plain true reads, unvouched
    static BodyVerdict vouched() {
      BodyVerdict v(true);
      v.vouchedFor = true;
      return v;
    }
    bool read;
    bool vouchedFor = false;
  };
  // Decides on a request from its head alone, before its body is read: false
  // refuses it with the answer filled in `res`, and the body is never read
  // (the connection ends after the answer). Asked only when a body follows;
  // runs on the I/O thread, so it must be quick and must not block. Set
  // before serve; none: every body is read.
  using HeadCheck = std::function<BodyVerdict(const Request& head, Response& res)>;
  void setHeadCheck(HeadCheck check);

  // The whole request head must arrive within `headerTimeout` from the moment
  // the connection waits for it (an idle keep-alive connection waits the
  // same); then the connection closes. Default 10 s. Set before serve.
  void setHeaderTimeout(std::chrono::milliseconds headerTimeout);

  // At most this many connections at once (default 32). A new connection is
  // always taken: when all are taken it displaces the one that has waited
  // longest for its client (for a head first, then a body, then a vouched
  // body, then to read an answer); a connection whose request is in a handler is never displaced,
  // so while every connection is in one the limit is passed. Set before serve.
  void setMaxConnections(int maxConnections);

#ifdef BROVIK_HTTP_TLS
  // Serves HTTPS instead of HTTP: PEM certificate chain and private key
  // files. Only in the build of this file with BROVIK_HTTP_TLS (OpenSSL).
  // Call before serve; an error when a file cannot be read or does not fit.
  [[nodiscard]] Status enableTls(const std::string& certFile, const std::string& keyFile);
#endif

  // Serves connections on the bound listener until shutdown; blocks. Uses the
  // calling thread for all network input and output.
  void serve();

  // Closes the listener and idle connections at once and gives requests in
  // progress up to `grace` to finish; returns after at most about `grace`
  // whatever they do. Any thread.
  void shutdown(std::chrono::milliseconds grace);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace brovik
