// A fault-injecting front on a raw socket, for the faults a normal HTTP
// server cannot make: it forwards each request to a real sync server and,
// for chosen requests, lets the server commit and then answers 500, resets
// the connection, cuts the answer off, or forwards only after the client's
// time limit has passed (Linux only).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "net/httpclient.h"

namespace brovik::testing {

// One thread accepts connections and each connection gets its own thread running serve(). Those
// threads share the upstream address, fault queues, counters and connection lists with the test's
// thread, so all of these are touched under mu_.
class WireFaults {
 public:
  enum class Fault { none, status500AfterCommit, resetAfterCommit, cutAfterCommit, commitAfterLimit, bodyDropped };

  explicit WireFaults(std::string upstream) : upstream_(std::move(upstream)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    // The port was left at 0, so the system picked one at bind; it is read back here for url().
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~WireFaults() {
    // The flag is set before the shutdown that wakes the blocked accept(), so the accept loop
    // ends. Joining that thread first means no connection can be added after the sweep below.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accepter_.join();
    std::vector<std::thread> conns;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Wakes threads blocked in recv() on a connection the client keeps open; without it the
      // joins could hang.
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
      conns.swap(conns_);
    }
    // Joined without holding mu_, because each thread takes that lock in finish() before it ends.
    for (auto& t : conns) t.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void setUpstream(std::string u) {
    std::lock_guard<std::mutex> lock(mu_);
    upstream_ = std::move(u);
  }
  // The next request for "METHOD /path" meets `f`; `delay` is how long a
  // commitAfterLimit waits before forwarding.
  void inject(const std::string& methodPath, Fault f,
              std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
    // Faults for one key queue up and are used one per request, in order.
    std::lock_guard<std::mutex> lock(mu_);
    faults_[methodPath].push_back({f, delay});
  }
  // How many forwarded requests for "METHOD /path" the server has answered.
  int forwarded(const std::string& methodPath) {
    std::lock_guard<std::mutex> lock(mu_);
    return forwarded_[methodPath];
  }

 private:
  struct Queued {
    Fault fault;
    std::chrono::milliseconds delay;
  };

  // Holds mu_ while registering both socket and thread, so the destructor finds either both or
  // neither. Threads that have ended stay in conns_ until the destructor joins them.
  void acceptLoop() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      open_.push_back(c);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  static bool sendAll(int c, std::string_view s) {
    while (!s.empty()) {
      // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that
      // has gone into an error return instead of a SIGPIPE that would end the test process.
      ssize_t n = ::send(c, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Handles requests one after another on a kept-open connection. Bytes read beyond the current
  // request stay in buf and start the next one.
  void serve(int c) {
    std::string buf;
    char chunk[65536];
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return finish(c);
        buf.append(chunk, static_cast<size_t>(n));
      }
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      OutRequest o;
      // For "POST /sync HTTP/1.1" the spaces are at 4 and 10, so the path is the 5 characters from
      // 5: "/sync".
      size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
      o.method = head.substr(0, sp1);
      std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t length = 0;
      for (size_t pos = head.find("\r\n"); pos != std::string::npos;) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        // Advanced before the colon check, so skipping a line without a colon cannot loop forever.
        // The last line has no line break after it, which makes next npos and ends the loop.
        pos = next;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string k = line.substr(0, colon), v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        if (equalFold(k, "Content-Length"))
          length = std::stoul(v);
        else if (!equalFold(k, "Host") && !equalFold(k, "Connection") && !equalFold(k, "Accept-Encoding"))
          o.headers.emplace_back(k, v);
      }
      while (buf.size() < length) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) return finish(c);
        buf.append(chunk, static_cast<size_t>(n));
      }
      o.body = buf.substr(0, length);
      o.hasBody = length > 0;
      buf.erase(0, length);
      const std::string key = o.method + " " + path;
      // The fault is taken before forwarding, and a key with nothing queued keeps Fault::none.
      Queued q{Fault::none, {}};
      {
        std::lock_guard<std::mutex> lock(mu_);
        o.url = upstream_ + path;
        auto& list = faults_[key];
        if (!list.empty()) {
          q = list.front();
          list.pop_front();
        }
      }
      // Sleeps without the lock, so other connections carry on meanwhile.
      if (q.fault == Fault::commitAfterLimit) std::this_thread::sleep_for(q.delay);
      OutResponse a = sendRequest(o);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // Counts answers received from upstream, even when the client is then given a fault
        // instead.
        if (a.answered) ++forwarded_[key];
      }
      std::string out = "HTTP/1.1 " + std::to_string(a.answered ? a.status : 502) + " X\r\n";
      if (q.fault == Fault::status500AfterCommit) {
        a.body = R"({"error":"디스크 오류"})";
        out = "HTTP/1.1 500 X\r\nContent-Type: application/json\r\n";
        // Upstream's headers described the replaced body, so none of them are passed on.
        a.headers.clear();
      }
      for (const auto& [k, v] : a.headers)
        if (!equalFold(k, "Content-Length") && !equalFold(k, "Transfer-Encoding") && !equalFold(k, "Connection"))
          out += k + ": " + v + "\r\n";
      // The length is computed from the body actually sent, which is why upstream's framing
      // headers were dropped above.
      out += "Content-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
      switch (q.fault) {
        case Fault::resetAfterCommit: {
          // Lingering with a zero timeout makes close() send a reset rather than an orderly end.
          linger l{1, 0};
          ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          return finish(c);
        }
        case Fault::cutAfterCommit:
          // An answer that promises more than it sends.
          sendAll(c, "HTTP/1.1 200 X\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{\"err");
          // Only 5 of the promised 1000 body bytes were sent, so the close leaves the client 995
          // short.
          return finish(c);
        case Fault::commitAfterLimit:
          return finish(c);  // the client has given up long ago
        case Fault::bodyDropped: {
          // The server's status and headers, then the connection ends: with
          // no length given, the body is whatever came before the close.
          std::string cut = "HTTP/1.1 " + std::to_string(a.status) + " X\r\n";
          for (const auto& [k, v] : a.headers)
            if (!equalFold(k, "Content-Length") && !equalFold(k, "Transfer-Encoding") && !equalFold(k, "Connection"))
              cut += k + ": " + v + "\r\n";
          sendAll(c, cut + "Connection: close\r\n\r\n");
          return finish(c);
        }
        // Covers none and status500AfterCommit: a complete answer goes out and the connection
        // stays open for another request.
        default:
          if (!sendAll(c, out)) return finish(c);
      }
    }
  }

  void finish(int c) {
    std::lock_guard<std::mutex> lock(mu_);
    // Erased and closed under one lock, so the destructor never shuts down a descriptor number
    // that has been closed and reused.
    std::erase(open_, c);
    ::close(c);
  }

  std::string upstream_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> conns_;
  std::map<std::string, std::deque<Queued>> faults_;
  std::map<std::string, int> forwarded_;
};

}  // namespace brovik::testing
