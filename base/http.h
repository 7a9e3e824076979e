// The program's own view of an HTTP exchange. It holds nothing of the HTTP
// library: only net/http_server.cpp knows that; handlers see these types.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brovik {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` in `headers` (compared without regard to
// case), or "" when absent.
std::string headerIn(const HeaderList& headers, std::string_view name);

struct Request {
  std::string method;                                        // upper case as sent: "GET", "HEAD", "PUT", ...
  std::string path;                                          // decoded path without the query
  std::string query;                                         // the target's text after "?", undecoded; "" when none
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;    // the whole body as read by the server (bounded, see HttpServer)
  std::string remote;  // the peer's IP address as text ("127.0.0.1", "::1"); "" when unknown

  // First value of the header `name` (compared without regard to case), or ""
  // when absent.
  std::string header(std::string_view name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  // The body is either owned text or a shared immutable text (so a large
  // document can be answered without copying it).
  std::string body;
  std::shared_ptr<const std::string> sharedBody;

  // Replaces any earlier value of the header.
  void setHeader(std::string_view name, std::string value);
  std::string header(std::string_view name) const;
  std::string_view bodyView() const { return sharedBody ? std::string_view(*sharedBody) : std::string_view(body); }

  // A plain-text answer: the text and a line feed, with the content type and
  // "X-Content-Type-Options: nosniff".
  void plainText(int code, std::string_view text);
};

// A route handler. It must not throw; the server turns an escaped exception
// into a bare 500 as a last resort. The request is the handler's to consume
// (the data endpoint takes its body over instead of copying it).
using Handler = std::function<void(Request&, Response&)>;

// A handler for the routes that answer at once and never block (no lock that
// a slow request may hold, no disk, no network, no library loaded on first
// use): true when it answered the request in the response, false when the
// request is not one of those and goes to the full handler instead. The HTTP
// server may run it on the thread that serves every connection
// (HttpServer::setQuickHandler). It must not throw.
using QuickHandler = std::function<bool(Request&, Response&)>;

}  // namespace brovik
