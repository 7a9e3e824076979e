#include "net/httpclient.h"

// Only the types and constants: the library itself is loaded on the first
// request (see Curl below), so the program starts without libcurl and the
// thirty-odd libraries it brings.
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "base/text.h"
#include "platform/dynlib_linux.h"

namespace brovik {
namespace {

// libcurl's entry points, from Debian's libcurl4 (the OpenSSL build), found
// on first use. Immutable once loaded; libcurl's easy handles are per call.
struct Curl {
  CURLcode (*globalInit)(long) = nullptr;
  CURL* (*easyInit)() = nullptr;
  CURLcode (*setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*perform)(CURL*) = nullptr;
  CURLcode (*getinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*cleanup)(CURL*) = nullptr;
  const char* (*errorText)(CURLcode) = nullptr;
  curl_slist* (*slistAppend)(curl_slist*, const char*) = nullptr;
  void (*slistFree)(curl_slist*) = nullptr;
  bool ready = false;
};

Curl loadCurl() {
  Curl c;
  void* lib = openLibrary("libcurl.so.4");
  if (!lib) return c;
  c.ready = bindSymbol(lib, "curl_global_init", c.globalInit) && bindSymbol(lib, "curl_easy_init", c.easyInit) &&
            bindSymbol(lib, "curl_easy_setopt", c.setopt) && bindSymbol(lib, "curl_easy_perform", c.perform) &&
            bindSymbol(lib, "curl_easy_getinfo", c.getinfo) && bindSymbol(lib, "curl_easy_cleanup", c.cleanup) &&
            bindSymbol(lib, "curl_easy_strerror", c.errorText) && bindSymbol(lib, "curl_slist_append", c.slistAppend) &&
            bindSymbol(lib, "curl_slist_free_all", c.slistFree) && c.globalInit(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return c;
}

// Loaded once, by whichever request comes first (a static's initialisation is
// thread-safe, and so is curl_global_init run only there).
const Curl& curl() {
  static const Curl c = loadCurl();
  return c;
}

struct Transfer {
  const OutRequest* req;
  OutResponse* res;
  int status = 0;  // of the answer being read
  bool bodyFull = false;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer (after a 100 Continue) replaces the last.
    t->res->headers.clear();
    t->res->body.clear();
    std::string_view rest = line.substr(std::min(line.size(), line.find(' ') + 1));
    t->status = 0;
    std::from_chars(rest.data(), rest.data() + std::min<size_t>(3, rest.size()), t->status);
    return size * n;
  }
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
  // An error answer needs only its "error" text: the rest is not even read.
  size_t limit =
      t->status >= 200 && t->status < 300 ? t->req->maxBody : std::min(t->req->maxBody, t->req->maxErrorBody);
  size_t room = limit - std::min(limit, t->res->body.size());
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
  void operator()(CURL* c) const { curl().cleanup(c); }
};
struct ListFree {
  void operator()(curl_slist* l) const { curl().slistFree(l); }
};

// The failures that mean the server's certificate was refused.
bool certificateError(CURLcode rc) {
  return rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_ISSUER_ERROR || rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
}

}  // namespace

OutResponse sendRequest(const OutRequest& req) {
  OutResponse res;
  const Curl& api = curl();
  if (!api.ready) {
    res.error = Status::error("the HTTP client library (libcurl.so.4) is not installed");
    return res;
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::min<Deadline::Clock::duration>(req.deadline.remaining(), req.limit));
  if (left.count() <= 0) {
    res.error = Status::error(req.deadline.cancelled() ? "the request was cancelled" : "the time ran out");
    return res;
  }
  std::unique_ptr<CURL, EasyFree> handle(api.easyInit());
  if (!handle) {
    res.error = Status::error("the HTTP client could not start");
    return res;
  }
  Transfer t{&req, &res};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = handle.get();
  bool set = true;  // every option below took: one that did not (an old libcurl) stops the request
  auto opt = [&](CURLoption o, auto value) { set = api.setopt(c, o, value) == CURLE_OK && set; };
  opt(CURLOPT_URL, req.url.c_str());
  opt(CURLOPT_PROTOCOLS_STR, "http,https");
  // Never follow a redirect: the next address would get the password or the
  // session cookie, and one on this machine would be the program's own API.
  opt(CURLOPT_FOLLOWLOCATION, 0L);
  opt(CURLOPT_MAXREDIRS, 0L);
  opt(CURLOPT_NOSIGNAL, 1L);
  opt(CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, left.count())));
  opt(CURLOPT_SSL_VERIFYPEER, 1L);
  opt(CURLOPT_SSL_VERIFYHOST, 2L);
  opt(CURLOPT_ERRORBUFFER, errbuf);
  opt(CURLOPT_HEADERFUNCTION, onHeader);
  opt(CURLOPT_HEADERDATA, &t);
  opt(CURLOPT_WRITEFUNCTION, onBody);
  opt(CURLOPT_WRITEDATA, &t);
  opt(CURLOPT_XFERINFOFUNCTION, onProgress);
  opt(CURLOPT_XFERINFODATA, &t);
  opt(CURLOPT_NOPROGRESS, 0L);
  if (req.method == "GET") {
    opt(CURLOPT_HTTPGET, 1L);
  } else {
    opt(CURLOPT_CUSTOMREQUEST, req.method.c_str());
    opt(CURLOPT_POSTFIELDS, req.hasBody ? req.body.data() : "");
    opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.hasBody ? req.body.size() : 0));
  }
  curl_slist* raw = nullptr;
  // curl adds its own Accept and Content-Type for bodies; the caller's
  // headers decide, and "Expect:" stops a 1-second wait for 100 Continue.
  raw = api.slistAppend(raw, "Expect:");
  raw = api.slistAppend(raw, "Accept:");
  if (!req.hasBody) raw = api.slistAppend(raw, "Content-Type:");
  for (const auto& [k, v] : req.headers) raw = api.slistAppend(raw, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, ListFree> list(raw);
  opt(CURLOPT_HTTPHEADER, list.get());
  if (!set) {
    res.error = Status::error("the installed libcurl is too old (7.85 or later is needed)");
    return res;
  }

  CURLcode rc = api.perform(c);
  long code = 0;
  api.getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  res.status = static_cast<int>(code);
  res.answered = code > 0;
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.bodyFull)) return res;
  if (rc == CURLE_ABORTED_BY_CALLBACK)
    res.error = Status::error(req.deadline.cancelled() ? "the request was cancelled" : "the time ran out");
  else
    res.error = Status::error(errbuf[0] ? std::string(errbuf) : std::string(api.errorText(rc)));
  res.badCertificate = certificateError(rc);
  return res;
}

}  // namespace brovik
