// The only translation unit that includes Boost.Beast and Asio (they are slow
// to compile and their types stay out of the rest of the program).
//
// One thread (the caller of serve) does all network input and output with
// Asio; requests are parsed by Beast's parser with our limits, and each
// complete request goes to a worker thread that runs the handler and hands
// the answer back (unless the quick handler answers it on the spot). A connection has at most one request in a handler at a
// time, so pipelined requests are answered in order and the number of busy
// workers is bounded by the number of connections.

// Boost 1.74's Asio uses std::exchange without including <utility> (C++20, GCC 12).
#include <utility>

#include "net/http_server.h"
#include "net/http_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#ifdef BROVIK_HTTP_TLS
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#endif

#include <array>
#include <cstring>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

#include "base/text.h"

namespace brovik {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Reading a body and writing an answer each get this long; on loopback even
// 8 MiB takes milliseconds, so only a client that stalls on purpose meets them.
constexpr std::chrono::seconds kBodyTimeout{30};
constexpr std::chrono::seconds kWriteTimeout{30};
// After an answer that ends the connection early (an error before the body was
// read), the rest of what the client sends is read and dropped for a moment,
// so that closing does not reset the connection before the client has read
// the answer.
constexpr std::chrono::seconds kDrainTime{1};
constexpr size_t kDrainBytes = 64 * 1024 * 1024;

// Handlers run here. A thread is added whenever a task finds no idle one and
// fewer than kMaxWorkers run, so a handler that takes long (a sync exchange)
// never delays another; idle threads end after a minute. Beyond kMaxWorkers
// tasks wait for a thread: the number of threads stays bounded whatever
// clients send (handlers that wait long refuse company instead of queueing).
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  static constexpr size_t kMaxWorkers = 48;

  void submit(std::function<void()> task) {
    std::unique_lock lk(mu_);
    tasks_.push_back(std::move(task));
    if (idle_ >= tasks_.size() || threads_ >= kMaxWorkers) {
      cv_.notify_one();
      return;
    }
    ++threads_;
    lk.unlock();
    try {
      std::thread([self = shared_from_this()] { self->loop(); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the task waits for a running worker.
      lk.lock();
      --threads_;
    }
  }

 private:
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lk.unlock();
        task();
        task = nullptr;  // its captures go before the lock is taken again
        lk.lock();
        continue;
      }
      ++idle_;
      bool got = cv_.wait_for(lk, std::chrono::minutes(1), [this] { return !tasks_.empty(); });
      --idle_;
      if (!got) {
        --threads_;
        return;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

// What the server knows of each connection, for the connection limit and
// shutdown. Used on the I/O thread only.
class SessionBase : public std::enable_shared_from_this<SessionBase> {
 public:
  enum class Phase { head, body, handler, write, closing };
  virtual ~SessionBase() = default;
  virtual void start() = 0;
  virtual void close() = 0;
  void enter(Phase p) {
    phase = p;
    vouched = false;
    since = Clock::now();
  }
  Phase phase = Phase::head;
  bool vouched = false;                    // in Phase::body: the head check vouched for it
  Clock::time_point since = Clock::now();  // when it entered its phase
  std::list<std::weak_ptr<SessionBase>>::iterator entry;
};

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  Handler handler;
  QuickHandler quickHandler;
  HeadCheck headCheck;
  std::chrono::milliseconds headerTimeout{10000};
  size_t maxConnections = 32;
  std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>();
#ifdef BROVIK_HTTP_TLS
  std::unique_ptr<asio::ssl::context> tls;
#endif

  // I/O thread only.
  std::list<std::weak_ptr<SessionBase>> sessions;
  std::atomic<bool> stopping{false};  // read by workers too

  std::promise<void> stopped;
  std::shared_future<void> stoppedFuture = stopped.get_future().share();

  // Asio keeps the system's timer (a timerfd; on Windows a waitable timer
  // and a thread waiting on it) at the earliest deadline it was given, also
  // once that deadline's wait was cancelled: the last connection's header
  // deadline would wake the I/O thread for nothing seconds after the
  // connection closed. A deadline set further ahead when the last connection
  // closes moves the system's timer there. Under Asio's own longest wait
  // (5 min), which on Windows it would not move for.
  asio::steady_timer park{ioc};
  static constexpr std::chrono::minutes kParkTime{4};

  void accept();
  // Closes the connection that has waited longest for its client in the
  // least useful phase (never one in a handler); false when every one is in
  // a handler.
  bool displaceOne();
  void onAccept(tcp::socket socket);
  void startSession(tcp::socket socket);
  void sessionClosed(SessionBase& s);
};

namespace {

template <class Stream>
tcp::socket& socketOf(Stream& stream) {
  return beast::get_lowest_layer(stream).socket();
}

std::string peerAddress(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  return addr.to_string();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The target's path without the query, with %XX escapes decoded; a "%" that
// starts no valid escape stays as it is.
std::string decodePath(std::string_view target) {
  target = target.substr(0, target.find('?'));
  std::string out;
  out.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    int hi, lo;
    if (target[i] == '%' && i + 2 < target.size() && (hi = hexDigit(target[i + 1])) >= 0 &&
        (lo = hexDigit(target[i + 2])) >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Errors of Beast's HTTP parser (as opposed to the network's).
bool isParseError(const beast::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::end_of_stream).category();
}

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The program's view of a request's head (no body yet).
Request requestHead(const http::request<http::string_body>& msg, const std::string& remote) {
  Request req;
  req.method = std::string(msg.method_string());
  req.path = decodePath(sv(msg.target()));
  if (size_t q = msg.target().find('?'); q != beast::string_view::npos)
    req.query = std::string(msg.target().substr(q + 1));
  req.remote = remote;
  for (const auto& f : msg) {
    // Answers are never compressed, so what the client accepts is moot.
    if (f.name() == http::field::accept_encoding) continue;
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  return req;
}

// The status line and header fields of `res`. The server alone decides
// framing: Content-Length (also "0" for an empty body) except where a body is
// not allowed, and "Connection: close" when the connection ends after it.
std::string headText(const Response& res, bool keepAlive) {
  auto status = http::int_to_status(static_cast<unsigned>(res.status));
  std::string_view reason = sv(http::obsolete_reason(status));
  if (status == http::status::unknown) reason = "Status";
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(res.status);
  head += ' ';
  head += reason;
  head += "\r\n";
  for (const auto& [k, v] : res.headers) {
    if (equalFold(k, "Content-Length") || equalFold(k, "Transfer-Encoding") || equalFold(k, "Connection")) continue;
    if (k.empty() || hasLineBreak(k) || hasLineBreak(v)) continue;  // never let a value split the answer
    head += k;
    head += ": ";
    head += v;
    head += "\r\n";
  }
  bool bodyAllowed = !(res.status / 100 == 1 || res.status == 204 || res.status == 304);
  if (bodyAllowed) {
    head += "Content-Length: ";
    head += std::to_string(res.bodyView().size());
    head += "\r\n";
  }
  if (!keepAlive) head += "Connection: close\r\n";
  head += "\r\n";
  return head;
}

template <class Stream>
class Session : public SessionBase {
 public:
  Session(std::shared_ptr<HttpServer::Impl> srv, Stream&& stream, std::string remote)
      : srv_(std::move(srv)), stream_(std::move(stream)), remote_(std::move(remote)) {}

  void start() override {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      // Workers write answers directly and must never block doing so.
      beast::error_code ec;
      socketOf(stream_).non_blocking(true, ec);
    }
#ifdef BROVIK_HTTP_TLS
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      beast::get_lowest_layer(stream_).expires_after(srv_->headerTimeout);
      stream_.async_handshake(asio::ssl::stream_base::server, [self = self()](beast::error_code ec) {
        if (ec) return self->close();
        self->readHead();
      });
      return;
    }
#endif
    readHead();
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    if (bodyTimer_) bodyTimer_->cancel();
    phase = Phase::closing;
    beast::error_code ec;
    socketOf(stream_).shutdown(tcp::socket::shutdown_both, ec);
    socketOf(stream_).close(ec);
    srv_->sessionClosed(*this);
  }

 private:
  std::shared_ptr<Session> self() { return std::static_pointer_cast<Session>(shared_from_this()); }
  auto& lowest() { return beast::get_lowest_layer(stream_); }

  void readHead() {
    if (srv_->stopping) return close();
    enter(Phase::head);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(HttpServer::kMaxHeader));
    parser_->body_limit(HttpServer::kMaxBody);
    lowest().expires_after(srv_->headerTimeout);
    http::async_read_header(stream_, buf_, *parser_,
                            [self = self()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    if (closed_) return;
    if (ec) {
      if (ec == http::error::header_limit || ec == http::error::buffer_overflow)
        return refuse(431, "Request Header Fields Too Large");
      if (ec == http::error::body_limit) return refuse(413, "Request Entity Too Large");
      // The client left or went quiet (also an idle keep-alive connection
      // that ran out of time): nothing to answer.
      if (ec == http::error::end_of_stream || ec == http::error::partial_message || !isParseError(ec)) return close();
      // A malformed head: bad syntax, a non-numeric or a second, different
      // Content-Length, an unusable Transfer-Encoding.
      return refuse(400, "Bad Request");
    }
    auto& msg = parser_->get();
    // The only transfer coding is a lone "chunked": any other (gzip,
    // identity, a list) would make the body's end a guess, and a body read
    // to the wrong end would be taken for the next request.
    if (auto te = msg.count(http::field::transfer_encoding); te > 0) {
      auto v = sv(msg.find(http::field::transfer_encoding)->value());
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      if (te > 1 || !equalFold(v, "chunked")) return refuse(400, "Bad Request");
    }
    // Bodies are taken as sent; an encoded one is refused before it is read,
    // so no decoder ever inflates what a client sends.
    if (auto enc = msg.find(http::field::content_encoding);
        enc != msg.end() && !equalFold(sv(enc->value()), "identity"))
      return refuse(415, "Unsupported Media Type");
    if (parser_->is_done()) return dispatch();
    // A body follows: the server's owner may refuse it unread.
    bool vouchedFor = false;
    if (srv_->headCheck) {
      Request head = requestHead(msg, remote_);
      Response res;
      HttpServer::BodyVerdict v = srv_->headCheck(head, res);
      if (!v.read) return refuse(std::move(res));
      vouchedFor = v.vouchedFor;
    }
    enter(Phase::body);
    vouched = vouchedFor;
    if (auto ex = msg.find(http::field::expect); ex != msg.end() && equalFold(sv(ex->value()), "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      lowest().expires_after(kWriteTimeout);
      asio::async_write(stream_, asio::buffer(kContinue), [self = self()](beast::error_code ec, size_t) {
        if (ec) return self->close();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      if (auto len = parser_->content_length(); len && !parser_->chunked()) return readWholeBody(*len);
    }
    lowest().expires_after(kBodyTimeout);
    http::async_read(stream_, buf_, *parser_, [self = self()](beast::error_code ec, size_t) {
      if (self->closed_) return;
      if (!ec) return self->dispatch();
      if (ec == beast::error::timeout) return self->close();
      // Too long, or the body ended before its announced end: the data
      // endpoint's answer when a body cannot be read.
      if (ec == http::error::body_limit || ec == http::error::partial_message || ec == http::error::end_of_stream)
        return self->refuse(413, "Request Entity Too Large");
      if (isParseError(ec)) return self->refuse(400, "Bad Request");
      self->close();
    });
  }

  // A body of known length (at most kMaxBody, checked with the head) is read
  // straight into its final string: what the head's read already holds,
  // then the rest in as few large reads as the socket gives, under one
  // deadline for the whole body (not a timer armed for every read). The
  // string is reserved whole but filled only ahead of what has arrived, so a
  // client that announces 8 MiB and sends nothing costs no memory.
  void readWholeBody(std::uint64_t len) {
    bodyLen_ = static_cast<size_t>(len);
    bodyIn_.clear();
    bodyIn_.reserve(bodyLen_);
    size_t have = std::min(bodyLen_, buf_.size());
    bodyIn_.append(static_cast<const char*>(buf_.data().data()), have);
    buf_.consume(have);
    if (have == bodyLen_) return bodyRead();
    lowest().expires_never();
    closeAfter(kBodyTimeout);  // the body did not arrive in time
    readMoreBody();
  }

  void readMoreBody() {
    const size_t got = bodyIn_.size();
    const size_t want = std::min(bodyLen_ - got, std::max<size_t>(256 * 1024, got));
    bodyIn_.resize(got + want);
    socketOf(stream_).async_read_some(asio::buffer(bodyIn_.data() + got, want),
                                      [self = self(), got](beast::error_code ec, size_t n) {
                                        if (self->closed_) return;
                                        self->bodyIn_.resize(got + n);
                                        if (ec == asio::error::eof)
                                          return self->refuse(413, "Request Entity Too Large");
                                        if (ec) return self->close();
                                        if (self->bodyIn_.size() < self->bodyLen_) return self->readMoreBody();
                                        self->bodyTimer_->cancel();
                                        self->bodyRead();
                                      });
  }

  void bodyRead() {
    parser_->get().body() = std::move(bodyIn_);
    bodyIn_ = {};
    dispatch();
  }

  void dispatch() {
    auto& msg = parser_->get();
    Request req = requestHead(msg, remote_);
    req.body = std::move(msg.body());
    keepAlive_ = msg.keep_alive();
    headOnly_ = req.method == "HEAD";
    parser_.reset();
    if (req.body.empty() && answerQuick(req)) return;
    enter(Phase::handler);
    lowest().expires_never();
    srv_->pool->submit([self = self(), req = std::move(req)]() mutable {
      Response res;
      const Handler& handler = self->srv_->handler;
      if (!handler) {
        res.status = 503;
      } else {
        try {
          handler(req, res);
        } catch (...) {
          res = Response();
          res.status = 500;
        }
      }
      req = Request();  // the body goes now, not after the answer is written
      // The answer goes out from here as far as the socket takes it without
      // waiting (all of it, for small answers): no second hand-over to the
      // I/O thread before the client has it. The I/O thread writes the rest.
      self->prepare(std::move(res));
      size_t sent = self->writeNow();
      auto& ioc = self->srv_->ioc;
      asio::post(ioc, [self = std::move(self), sent] { self->sendFrom(sent); });
    });
  }

  // Answers `req` here on the I/O thread when the quick handler takes it;
  // false when it goes to a worker instead.
  bool answerQuick(Request& req) {
    const QuickHandler& quick = srv_->quickHandler;
    if (!quick) return false;
    Response res;
    try {
      if (!quick(req, res)) return false;
    } catch (...) {
      res = Response();
      res.status = 500;
    }
    prepare(std::move(res));
    sendFrom(writeNow());
    return true;
  }

  // Sets the answer up for sending. Runs on the worker, or on the I/O thread
  // for refusals and quick answers; no other thread touches the session meanwhile.
  void prepare(Response res) {
    if (srv_->stopping) keepAlive_ = false;
    out_ = std::move(res);
    head_ = headText(out_, keepAlive_);
    body_ = {};
    bool bodyAllowed = !(out_.status / 100 == 1 || out_.status == 204 || out_.status == 304);
    if (!headOnly_ && bodyAllowed) body_ = asio::buffer(out_.bodyView().data(), out_.bodyView().size());
  }

  // What is left of the answer after its first `sent` bytes.
  std::array<asio::const_buffer, 2> rest(size_t sent) const {
    if (sent < head_.size()) return {asio::buffer(head_) + sent, body_};
    return {body_ + (sent - head_.size()), asio::const_buffer()};
  }
  size_t total() const { return head_.size() + body_.size(); }

  // Writes what the socket takes at once (plain TCP; TLS answers all go
  // through the I/O thread); returns how many bytes went.
  size_t writeNow() {
    size_t sent = 0;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      auto& socket = socketOf(stream_);
      while (sent < total()) {
        beast::error_code ec;
        size_t n = socket.write_some(rest(sent), ec);  // the socket is non-blocking
        if (ec) break;                                 // would block, or failed: the I/O thread takes over and sees it
        sent += n;
      }
    }
    return sent;
  }

  void sendFrom(size_t sent) {
    if (closed_) return;
    enter(Phase::write);
    if (sent == total()) return written({});
    // An answer waiting for its client holds its body. Connections taken
    // while every other was in a handler passed the limit; now that they
    // wait, they go as a new connection would make them go (else a client
    // that reads none of its answers keeps hundreds of documents here).
    while (srv_->sessions.size() > srv_->maxConnections && !closed_ && srv_->displaceOne()) {
    }
    if (closed_) return;
    lowest().expires_after(kWriteTimeout);
    asio::async_write(stream_, rest(sent), [self = self()](beast::error_code ec, size_t) { self->written(ec); });
  }

  void written(beast::error_code ec) {
    if (closed_) return;
    out_ = Response();
    if (ec) return close();
    if (drainAfter_) return drain();
    if (!keepAlive_) return finish();
    readHead();
  }

  // An answer before the request was read whole; the connection ends after it.
  void refuse(int code, std::string_view text) {
    Response res;
    res.plainText(code, text);
    refuse(std::move(res));
  }
  void refuse(Response res) {
    parser_.reset();
    keepAlive_ = false;
    headOnly_ = false;
    drainAfter_ = true;
    prepare(std::move(res));
    sendFrom(0);
  }

  // Ends the connection after a complete exchange: the client has read
  // everything it asked for.
  void finish() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      beast::error_code ec;
      socketOf(stream_).shutdown(tcp::socket::shutdown_send, ec);
    }
    close();
  }

  // Reads and drops what the client still sends, for a moment, then closes.
  void drain() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      beast::error_code ec;
      socketOf(stream_).shutdown(tcp::socket::shutdown_send, ec);
    }
    enter(Phase::closing);  // shutdown may close it now
    // A timer of its own, not the stream's per-read deadline: under Wine a
    // read that data keeps completing outlives that deadline, and a client
    // that streams would be drained for as long as it sends.
    lowest().expires_never();
    closeAfter(kDrainTime);
    drainMore();
  }

  // Closes the connection once `limit` has passed (unless closed before, or
  // the timer is cancelled).
  void closeAfter(std::chrono::steady_clock::duration limit) {
    bodyTimer_.emplace(socketOf(stream_).get_executor());
    bodyTimer_->expires_after(limit);
    bodyTimer_->async_wait([self = self()](beast::error_code ec) {
      if (!ec) self->close();
    });
  }

  void drainMore() {
    if (closed_) return;
    if (!drainBuf_) drainBuf_ = std::make_unique<std::array<char, 16384>>();
    stream_.async_read_some(asio::buffer(*drainBuf_), [self = self()](beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (ec || self->drained_ > kDrainBytes) return self->close();
      self->drainMore();
    });
  }

  std::shared_ptr<HttpServer::Impl> srv_;
  Stream stream_;
  std::string remote_;
  beast::flat_buffer buf_{HttpServer::kMaxHeader + 16 * 1024};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string bodyIn_;                           // a body of known length while it is read
  size_t bodyLen_ = 0;                           // its length
  std::optional<asio::steady_timer> bodyTimer_;  // that read's one deadline, then the drain's
  bool keepAlive_ = true;
  bool headOnly_ = false;
  bool drainAfter_ = false;
  bool closed_ = false;
  Response out_;
  std::string head_;
  asio::const_buffer body_;
  std::unique_ptr<std::array<char, 16384>> drainBuf_;
  size_t drained_ = 0;
};

}  // namespace

void HttpServer::Impl::accept() {
  if (stopping || !acceptor.is_open()) return;
  acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (self->stopping || ec == asio::error::operation_aborted) return;
      // Out of descriptors or similar: try again shortly instead of spinning.
      auto timer = std::make_shared<asio::steady_timer>(self->ioc, std::chrono::milliseconds(50));
      timer->async_wait([self, timer](beast::error_code) { self->accept(); });
      return;
    }
    self->onAccept(std::move(socket));
  });
}

namespace {

// Which connection makes room for a new one when all are taken: the lower,
// the sooner. A connection waiting for its client (a head, a body, a vouched
// body, or for it to read an answer) goes before one whose request a handler
// is answering; that one is never closed under a worker writing to it.
int displaceRank(const SessionBase& s) {
  switch (s.phase) {
    case SessionBase::Phase::closing:
      return 0;
    case SessionBase::Phase::head:
      return 1;
    case SessionBase::Phase::body:
      return s.vouched ? 3 : 2;
    case SessionBase::Phase::write:
      return 4;
    case SessionBase::Phase::handler:
      break;
  }
  return 5;
}

}  // namespace

void HttpServer::Impl::onAccept(tcp::socket socket) {
  // A new connection is always served, so nobody can keep the page out by
  // holding connections: when all are taken, the one that has waited longest
  // in the least useful phase is closed. (Should every connection be in a
  // handler, the limit is passed for a moment; handlers end on their own.)
  if (sessions.size() >= maxConnections) displaceOne();
  startSession(std::move(socket));
  accept();
}

bool HttpServer::Impl::displaceOne() {
  std::shared_ptr<SessionBase> victim;
  for (auto& w : sessions) {
    auto s = w.lock();
    if (!s || s->phase == SessionBase::Phase::handler) continue;
    if (!victim || displaceRank(*s) < displaceRank(*victim) ||
        (displaceRank(*s) == displaceRank(*victim) && s->since < victim->since))
      victim = s;
  }
  if (!victim) return false;
  victim->close();
  return true;
}

void HttpServer::Impl::startSession(tcp::socket socket) {
  beast::error_code ec;
  // Small answers would otherwise wait ~40 ms on delayed ACKs.
  socket.set_option(tcp::no_delay(true), ec);
  std::string remote = peerAddress(socket);
  std::shared_ptr<SessionBase> s;
#ifdef BROVIK_HTTP_TLS
  if (tls) {
    s = std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(
        shared_from_this(), beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), *tls),
        std::move(remote));
  }
#endif
  if (!s)
    s = std::make_shared<Session<beast::tcp_stream>>(shared_from_this(), beast::tcp_stream(std::move(socket)),
                                                     std::move(remote));
  s->entry = sessions.insert(sessions.end(), s);
  s->start();
}

void HttpServer::Impl::sessionClosed(SessionBase& s) {
  sessions.erase(s.entry);
  s.entry = {};
  if (!sessions.empty()) return;
  if (stopping) {
    ioc.stop();
    return;
  }
  park.expires_after(kParkTime);
  park.async_wait([](beast::error_code) {});
}

HttpServer::HttpServer() : impl_(std::make_shared<Impl>()) {}

HttpServer::~HttpServer() = default;

Result<int> HttpServer::bind(const std::string& address, int port) {
  beast::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  const std::string where = "listen tcp " + address + ":" + std::to_string(port) + ": ";
  if (ec) return Status::error(where + "not an IP address");
  tcp::endpoint ep(addr, static_cast<unsigned short>(port));
  auto& a = impl_->acceptor;
  if (a.is_open()) a.close(ec);
  a.open(ep.protocol(), ec);
#ifdef _WIN32
  // No other process may bind the port beside us, whatever options it sets.
  if (!ec) a.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), ec);
#else
  // A fixed port must be bindable again right after a restart or a crash,
  // while the old connections linger in TIME-WAIT. (On Linux this lets no
  // other socket bind beside a listening one.)
  if (!ec && port != 0) a.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return Status::error(where + ec.message());
  }
  return static_cast<int>(a.local_endpoint().port());
}

void HttpServer::setHandler(Handler handler) { impl_->handler = std::move(handler); }

void HttpServer::setQuickHandler(QuickHandler quick) { impl_->quickHandler = std::move(quick); }

void HttpServer::setHeadCheck(HeadCheck check) { impl_->headCheck = std::move(check); }

void HttpServer::setHeaderTimeout(std::chrono::milliseconds t) { impl_->headerTimeout = t; }

void HttpServer::setMaxConnections(int n) { impl_->maxConnections = n > 0 ? static_cast<size_t>(n) : 1; }

#ifdef BROVIK_HTTP_TLS
Status HttpServer::enableTls(const std::string& certFile, const std::string& keyFile) {
  auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1 |
                   asio::ssl::context::single_dh_use);
  // TLS 1.2 with ephemeral keys and AEAD only: OpenSSL's defaults also take
  // RSA key exchange, where a key stolen later opens every recorded session.
  // (TLS 1.3's suites are all forward secret and set apart.) Every client
  // of ours has these: libcurl, and WinHTTP on Windows 10 and later.
  if (SSL_CTX_set_cipher_list(ctx->native_handle(), "ECDHE+AESGCM:ECDHE+CHACHA20") != 1) {
    return Status::error("tls: no cipher suite with forward secrecy in this OpenSSL");
  }
  beast::error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return Status::error("tls certificate " + certFile + ": not a readable PEM certificate chain");
  ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return Status::error("tls key " + keyFile + ": not a readable PEM private key for the certificate");
  impl_->tls = std::move(ctx);
  return {};
}
#endif

void HttpServer::serve() {
  auto impl = impl_;  // keeps the server alive while it serves
  asio::post(impl->ioc, [impl] { impl->accept(); });
  impl->ioc.run();
  impl->stopped.set_value();
}

void HttpServer::shutdown(std::chrono::milliseconds grace) {
  auto impl = impl_;
  asio::post(impl->ioc, [impl] {
    impl->stopping = true;
    beast::error_code ec;
    impl->acceptor.close(ec);
    // Connections waiting for a request end now; those with a request in
    // progress end once it is answered.
    std::vector<std::shared_ptr<SessionBase>> idle;
    for (auto& w : impl->sessions)
      if (auto s = w.lock(); s && (s->phase == SessionBase::Phase::head || s->phase == SessionBase::Phase::closing))
        idle.push_back(s);
    for (auto& s : idle) s->close();
    if (impl->sessions.empty()) impl->ioc.stop();
  });
  if (impl->stoppedFuture.wait_for(grace) != std::future_status::ready) impl->ioc.stop();
}

// --- the loopback client ----------------------------------------------------

Result<Response> httpExchange(const ClientRequest& req) try {
  asio::io_context ioc{1};
  beast::error_code ec;
  // Loopback peers are named by address; no name lookup (which would also
  // tie a static build to the system's resolver libraries).
  auto addr = asio::ip::make_address(req.host, ec);
  if (ec) return Status::error("http: not an IP address: " + req.host);
  tcp::endpoint ep(addr, static_cast<unsigned short>(req.port));

  http::request<http::string_body> r;
  r.version(11);
  r.method_string(req.method);
  r.target(req.path);
  bool hasHost = false;
  for (const auto& [k, v] : req.headers) {
    r.insert(k, v);
    hasHost = hasHost || equalFold(k, "Host");
  }
  if (!hasHost) r.set(http::field::host, req.host + ":" + std::to_string(req.port));
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    r.body() = req.body;
    if (!req.contentType.empty()) r.set(http::field::content_type, req.contentType);
    r.prepare_payload();
  }

  beast::tcp_stream stream(ioc);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.header_limit(256 * 1024);
  p.body_limit(64 * 1024 * 1024);
  if (req.method == "HEAD") p.skip(true);
  beast::error_code result = asio::error::timed_out;
  stream.expires_after(req.timeout);
  stream.async_connect(ep, [&](beast::error_code ec) {
    if (ec) return void(result = ec);
    http::async_write(stream, r, [&](beast::error_code ec, size_t) {
      if (ec) return void(result = ec);
      http::async_read(stream, buf, p, [&](beast::error_code ec, size_t) { result = ec; });
    });
  });
  ioc.run();
  if (result) return Status::error("http: " + result.message());
  auto& msg = p.get();
  Response out;
  out.status = static_cast<int>(msg.result_int());
  for (const auto& f : msg) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = std::move(msg.body());
  return out;
} catch (const std::exception& e) {
  return Status::error(std::string("http: ") + e.what());
}

}  // namespace brovik
