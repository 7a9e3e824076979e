// A small HTTP/1.1 client for loopback exchanges (a second instance asking the
// first to show its window; tests).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "base/http.h"

namespace brovik {

struct ClientRequest {
  std::string method = "GET";
  std::string host;  // an IP address: "127.0.0.1"
  int port = 0;
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // may include "Host"
  std::string body;
  std::string contentType;
  std::chrono::milliseconds timeout{3000};  // for the whole exchange
};

// Sends the request and returns the answer (status, headers, body); an error
// when no connection could be made, the time ran out or the answer was broken.
Result<Response> httpExchange(const ClientRequest& req);

}  // namespace brovik
