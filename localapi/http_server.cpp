// The only translation unit that includes httplib (it is slow to compile and
// its types stay out of the rest of the program).
#include "localapi/http_server.h"
#include "localapi/http_client.h"

#include <httplib.h>

#include <future>

#include "base/text.h"

namespace brovik {

struct HttpServer::Impl {
  httplib::Server server;
  Handler handler;
  std::promise<void> stopped;
  std::shared_future<void> stoppedFuture = stopped.get_future().share();
};

namespace {

// Takes the body over: httplib has no use for it once the handler ran.
Request toRequest(const httplib::Request& in) {
  Request r;
  r.method = in.method;
  r.path = in.path;
  r.headers.reserve(in.headers.size());
  // httplib keeps headers in a multimap ordered by name; values of one name
  // keep their arrival order, which is what "first value" needs.
  for (const auto& [k, v] : in.headers) r.headers.emplace_back(k, v);
  r.body = std::move(const_cast<httplib::Request&>(in).body);
  return r;
}

void fromResponse(Response&& in, httplib::Response& out) {
  out.status = in.status;
  std::string contentType;
  for (auto& [k, v] : in.headers) {
    if (equalFold(k, "Content-Type"))
      contentType = v;
    else
      out.set_header(k, v);
  }
  if (in.sharedBody) {
    // Stream the shared text without copying it.
    auto text = std::move(in.sharedBody);
    out.set_content_provider(text->size(), contentType,
                             [text](size_t offset, size_t length, httplib::DataSink& sink) {
                               sink.write(text->data() + offset, length);
                               return true;
                             });
  } else if (!in.body.empty() || !contentType.empty()) {
    out.set_content(std::move(in.body), contentType);
    if (contentType.empty()) out.headers.erase("Content-Type");
  }
}

}  // namespace

HttpServer::HttpServer() : impl_(std::make_shared<Impl>()) {
  auto& s = impl_->server;
  s.set_tcp_nodelay(true);  // small answers would otherwise wait ~40 ms on delayed ACKs
  s.set_payload_max_length(kMaxBody);
  s.set_read_timeout(10, 0);
  s.set_write_timeout(60, 0);
  s.set_keep_alive_timeout(5);
  s.set_keep_alive_max_count(1000);

  // The page and the record document go out as they are: no compression.
  s.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
    return httplib::Server::HandlerResponse::Unhandled;
  });

  std::weak_ptr<Impl> weak = impl_;
  auto dispatch = [weak](const httplib::Request& req, httplib::Response& res) {
    auto impl = weak.lock();
    if (!impl || !impl->handler) {
      res.status = 503;
      return;
    }
    Request r = toRequest(req);
    Response out;
    impl->handler(r, out);
    fromResponse(std::move(out), res);
  };
  for (auto reg : {&httplib::Server::Get, &httplib::Server::Post, &httplib::Server::Put,
                   &httplib::Server::Delete, &httplib::Server::Options, &httplib::Server::Patch})
    (s.*reg)(".*", dispatch);

  httplib::Server::HandlerWithResponse onError = [](const httplib::Request&, httplib::Response& res) {
    // httplib refuses an over-long body itself, before any handler runs.
    if (res.status == 413 && res.body.empty()) {
      res.set_content("Request Entity Too Large\n", "text/plain; charset=utf-8");
      res.set_header("X-Content-Type-Options", "nosniff");
    }
    return httplib::Server::HandlerResponse::Unhandled;
  };
  s.set_error_handler(onError);
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.status = 500;
    res.body.clear();
  });
}

HttpServer::~HttpServer() = default;

Result<int> HttpServer::bind(const std::string& address) {
  int port = impl_->server.bind_to_any_port(address);
  if (port <= 0) return Status::error("listen tcp " + address + ":0: cannot bind");
  return port;
}

void HttpServer::setHandler(Handler handler) { impl_->handler = std::move(handler); }

void HttpServer::setHeaderTimeout(std::chrono::seconds t) {
  impl_->server.set_read_timeout(static_cast<time_t>(t.count()), 0);
}

void HttpServer::serve() {
  auto impl = impl_;  // keeps the server alive while it serves
  impl->server.listen_after_bind();
  impl->stopped.set_value();
}

void HttpServer::shutdown(std::chrono::milliseconds grace) {
  impl_->server.stop();
  impl_->stoppedFuture.wait_for(grace);
}

Result<Response> httpExchange(const ClientRequest& req) try {
  httplib::Client cli(req.host, req.port);
  auto secs = std::chrono::duration_cast<std::chrono::microseconds>(req.timeout).count();
  cli.set_connection_timeout(0, secs);
  cli.set_read_timeout(secs / 1000000, secs % 1000000);
  cli.set_write_timeout(secs / 1000000, secs % 1000000);
  httplib::Request r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [k, v] : req.headers) r.set_header(k, v);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT") {
    r.body = req.body;
    if (!req.contentType.empty()) r.set_header("Content-Type", req.contentType);
  }
  auto res = cli.send(r);
  if (!res) return Status::error("http: " + httplib::to_string(res.error()));
  Response out;
  out.status = res->status;
  for (const auto& [k, v] : res->headers) out.headers.emplace_back(k, v);
  out.body = std::move(res->body);
  return out;
} catch (const std::exception& e) {
  return Status::error(std::string("http: ") + e.what());
}

}  // namespace brovik
