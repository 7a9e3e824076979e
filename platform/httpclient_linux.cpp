/*
 * Sends one HTTP request through libcurl and gathers the answer, blocking the calling thread until
 * the transfer ends. sendRequest sets up a fresh curl handle for each call and points curl's
 * callbacks at a Transfer on its own stack. The callbacks fill the response as data arrives and
 * stop the transfer when the body is full or the deadline has passed. Failures come back in the
 * response's error field, beside whatever status, headers and body had already arrived.
 */
#include "platform/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>

#include "base/text.h"

namespace brovik {
namespace {

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct Transfer {
  const OutRequest* req;
  OutResponse* res;
  bool bodyFull = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or a 100 Continue) replaces the last.
    t->res->headers.clear();
    t->res->body.clear();
    return size * n;
  }
  // The blank line that ends a header block has no colon and is dropped. Repeated names stay
  // separate entries, in order of arrival.
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->res->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The min keeps the unsigned subtraction from wrapping. With maxBody 10 and 8 bytes held, room
  // is 2: a 5-byte chunk adds 2 and stops the transfer, while a 2-byte chunk fills the body
  // exactly and is no overflow.
  size_t room = t->req->maxBody - std::min(t->req->maxBody, t->res->body.size());
  if (len > room) {
    t->res->body.append(data, room);
    t->bodyFull = true;
    return 0;  // stops the transfer; reported as a full body, not an error
  }
  t->res->body.append(data, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->req->deadline.expired() ? 1 : 0;
}

struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

std::string OutResponse::header(std::string_view name) const {
  // The first match wins; a missing name gives an empty string, just as a header with an empty
  // value does.
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

OutResponse sendRequest(const OutRequest& req) {
  static CurlInit init;
  OutResponse res;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<Deadline::Clock::duration>(req.deadline.remaining(), req.limit));
  // The cast dropped fractions of a millisecond, so 0.6 ms left counts as none. curl would read a
  // timeout of 0 as no limit.
  if (left.count() <= 0) {
    res.error = Status::error(req.deadline.cancelled() ? "the request was cancelled" : "the time ran out");
    return res;
  }
  std::unique_ptr<CURL, EasyFree> curl(curl_easy_init());
  if (!curl) {
    res.error = Status::error("the HTTP client could not start");
    return res;
  }
  Transfer t{&req, &res};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // curl calls onProgress only when this is 0; otherwise the deadline would go unchecked during
  // the transfer.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // curl keeps this pointer and does not copy the bytes, so req.body must stay unchanged until
    // curl_easy_perform returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.hasBody ? req.body.data() : "");
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.hasBody ? req.body.size() : 0));
  }
  curl_slist* raw = nullptr;
  // curl adds its own Accept and Content-Type for bodies; the caller's
  // headers decide, and "Expect:" stops a 1-second wait for 100 Continue.
  raw = curl_slist_append(raw, "Expect:");
  raw = curl_slist_append(raw, "Accept:");
  if (!req.hasBody) raw = curl_slist_append(raw, "Content-Type:");
  for (const auto& [k, v] : req.headers) raw = curl_slist_append(raw, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, ListFree> list(raw);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  res.status = static_cast<int>(code);
  res.answered = code > 0;
  // The 0 that onBody returns makes curl report a write error; bodyFull marks it as the size
  // limit, so a cut body comes back with no error set.
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.bodyFull)) return res;
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    res.error = Status::error(req.deadline.cancelled() ? "the request was cancelled" : "the time ran out");
  else
    res.error = Status::error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  return res;
}

}  // namespace brovik
