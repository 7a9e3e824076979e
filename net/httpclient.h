// The outgoing HTTP(S) client of the sync engine. One request at a time per
// call, no cookie store, the system's certificate verification always on
// (Linux: libcurl against the system CA bundle, loaded on the first request;
// Windows: WinHTTP with the system's store) and no way to turn it off.
// Redirects are never followed: a 3xx answer comes back as it is, so nothing
// (a password, a cookie, a document) is ever sent to an address the caller
// did not name.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/deadline.h"
#include "base/http.h"
#include "base/status.h"
#include "base/wire.h"

namespace brovik {

struct OutRequest {
  std::string method = "GET";
  std::string url;                                           // absolute http or https URL
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
  std::string body;
  bool hasBody = false;                    // false: sent without content
  Deadline deadline;                       // the caller's limit and stop signal
  std::chrono::milliseconds limit{20000};  // overall limit of the exchange
  size_t maxBody = wire::kMaxDocumentBytes;  // answer bytes beyond are not read
  size_t maxErrorBody = 64u << 10;         // the same for answers other than 2xx (an error text at most)
};

struct OutResponse {
  // True once a status line arrived; then status and headers are set, even
  // when `error` reports a failure while reading the body.
  bool answered = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final answer, in order
  std::string body;  // at most maxBody (maxErrorBody) bytes; cut short there without an error
  Status error;      // transport failure: no answer, or the body broke off
  // With `error`: the server's TLS certificate was refused (not trusted,
  // expired, or made for another name), as opposed to a network failure.
  bool badCertificate = false;
  // The first value of header `name` (case-insensitive), "" when absent.
  std::string header(std::string_view name) const { return headerIn(headers, name); }
};

// Sends the request and reads the answer, within the earlier of `limit` and
// the deadline; a raised stop signal cancels it promptly. Thread-safe; blocks
// the calling thread. Error texts never include request headers or bodies.
OutResponse sendRequest(const OutRequest& req);

}  // namespace brovik
