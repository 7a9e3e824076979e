// Servers for the sync tests, all on loopback: an in-process stub answering
// from a function, and a fault-injecting proxy that forwards to a real sync
// server and answers chosen requests itself.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.h"
#include "net/httpclient.h"

namespace brovik::testing {

// A loopback HTTP server in this process whose answers come from `handler`
// (called on server threads).
class StubServer {
 public:
  explicit StubServer(Handler handler) {
    port_ = server_.bind("127.0.0.1").value();
    server_.setHandler([h = std::move(handler)](Request& q, Response& r) {
      if (q.path == "/__ready")
        r.status = 204;
      else
        h(q, r);
    });
    thread_ = std::thread([this] { server_.serve(); });
    // Stopping a server that has not started serving yet would leave it
    // serving forever: wait until it answers.
    for (int i = 0; i < 20; ++i) {
      OutRequest o;
      o.url = url() + "/__ready";
      o.limit = std::chrono::seconds(5);
      if (sendRequest(o).status == 204) break;
    }
  }
  ~StubServer() {
    server_.shutdown(std::chrono::seconds(2));
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  HttpServer server_;
  int port_ = 0;
  std::thread thread_;
};

// Forwards every request to `upstream` (headers and body as they came,
// answers as they went), except that faults queued for "METHOD /path" are
// answered instead, in order. Counts what it saw per "METHOD /path".
class FaultProxy {
 public:
  struct Fault {
    int status = 500;
    std::string body;      // sent as JSON when it starts with '{'
    bool forward = false;  // pass the request upstream first, then answer the fault
    std::vector<std::pair<std::string, std::string>> headers = {};  // added to the answer
  };
  // Runs (on the server thread) before a request for "METHOD /path" is
  // handled; set before the first request.
  std::map<std::string, std::function<void()>> before;

  explicit FaultProxy(std::string upstream)
      : upstream_(std::move(upstream)), stub_([this](Request& q, Response& r) { handle(q, r); }) {}

  std::string url() const { return stub_.url(); }
  // Points the proxy at another upstream (a restarted server).
  void setUpstream(std::string upstream) {
    std::lock_guard<std::mutex> lock(mu_);
    upstream_ = std::move(upstream);
  }

  void inject(const std::string& methodPath, Fault f, int times = 1) {
    std::lock_guard<std::mutex> lock(mu_);
    for (int i = 0; i < times; ++i) faults_[methodPath].push_back(f);
  }
  int count(const std::string& methodPath) {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_[methodPath];
  }
  std::string lastBody(const std::string& methodPath) {
    std::lock_guard<std::mutex> lock(mu_);
    return lastBody_[methodPath];
  }
  // The status of the last answer given to "METHOD /path" (0: none yet).
  int lastStatus(const std::string& methodPath) {
    std::lock_guard<std::mutex> lock(mu_);
    return lastStatus_[methodPath];
  }
  // Every Set-Cookie value that passed through from upstream.
  std::vector<std::string> cookies() {
    std::lock_guard<std::mutex> lock(mu_);
    return cookies_;
  }
  void resetCounts() {
    std::lock_guard<std::mutex> lock(mu_);
    counts_.clear();
  }
  // Headers of the last request seen for "METHOD /path".
  std::vector<std::pair<std::string, std::string>> lastHeaders(const std::string& methodPath) {
    std::lock_guard<std::mutex> lock(mu_);
    return last_[methodPath];
  }

 private:
  void handle(Request& q, Response& r) {
    std::string key = q.method + " " + q.path;
    if (auto it = before.find(key); it != before.end() && it->second) it->second();
    std::optional<Fault> fault;
    std::string upstream;
    {
      std::lock_guard<std::mutex> lock(mu_);
      upstream = upstream_;
      ++counts_[key];
      last_[key] = q.headers;
      lastBody_[key] = q.body;
      auto& queue = faults_[key];
      if (!queue.empty()) {
        fault = queue.front();
        queue.pop_front();
      }
    }
    if (!fault || fault->forward) {
      OutRequest o;
      o.method = q.method;
      o.url = upstream + q.path;
      for (const auto& [k, v] : q.headers)
        if (k != "Host" && k != "Content-Length" && k != "Connection" && k != "Accept-Encoding")
          o.headers.emplace_back(k, v);
      o.body = q.body;
      o.hasBody = !q.body.empty();
      OutResponse a = sendRequest(o);
      if (!fault) {
        r.status = a.answered ? a.status : 502;
        {
          std::lock_guard<std::mutex> lock(mu_);
          for (const auto& [k, v] : a.headers)
            if (k == "Set-Cookie" || k == "set-cookie") cookies_.push_back(v);
        }
        for (const auto& [k, v] : a.headers)
          if (k != "Content-Length" && k != "Transfer-Encoding" && k != "Connection" && k != "Keep-Alive")
            r.headers.emplace_back(k, v);
        r.body = std::move(a.body);
        std::lock_guard<std::mutex> lock(mu_);
        lastStatus_[key] = r.status;
        return;
      }
    }
    r.status = fault->status;
    r.body = fault->body;
    r.headers = fault->headers;
    {
      std::lock_guard<std::mutex> lock(mu_);
      lastStatus_[key] = r.status;
    }
    if (!r.body.empty()) r.setHeader("Content-Type", r.body[0] == '{' ? "application/json" : "text/html");
  }

  std::string upstream_;
  std::mutex mu_;
  std::map<std::string, std::deque<Fault>> faults_;
  std::map<std::string, int> counts_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> last_;
  std::map<std::string, std::string> lastBody_;
  std::map<std::string, int> lastStatus_;
  std::vector<std::string> cookies_;
  StubServer stub_;  // last: stops before the rest goes
};

}  // namespace brovik::testing
