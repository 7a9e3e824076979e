// The loopback HTTP server. The one place that knows the HTTP library.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/status.h"
#include "base/http.h"

namespace brovik {

class HttpServer {
 public:
  // Request bodies are read whole up to this many bytes; a longer body is
  // answered 413 "Request Entity Too Large" before any handler runs. The data
  // endpoint needs 8 MiB plus one byte to tell "exactly 8 MiB" from "more".
  static constexpr size_t kMaxBody = 8 * 1024 * 1024 + 1;

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `address` at a port the system picks; returns the port.
  Result<int> bind(const std::string& address);

  // Every request goes to `handler` (set before serve). A request's header
  // must arrive within `headerTimeout`.
  void setHandler(Handler handler);
  void setHeaderTimeout(std::chrono::seconds headerTimeout);

  // Serves connections on the bound listener until shutdown; blocks.
  void serve();

  // Closes the listener and gives requests in progress up to `grace` to
  // finish; returns after at most about `grace` whatever they do.
  void shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace brovik
