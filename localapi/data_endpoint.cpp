#include "localapi/data_endpoint.h"

#include <string>
#include <utility>

namespace brovik {

void handleData(Store& store, Request& req, Response& res) {
  if (req.method == "GET") {
    StoredDoc doc = store.get(req.header("X-Doc-Base"));
    res.status = 200;
    res.setHeader("X-Local-Ver", std::to_string(doc.ver));
    res.setHeader("X-Doc-Tag", std::move(doc.tag));
    res.setHeader("Content-Type", "application/json; charset=utf-8");
    res.setHeader("Cache-Control", "no-store");
    res.body.clear();
    res.sharedBody = std::move(doc.text);
    return;
  }
  if (req.method == "PUT") {
    if (req.body.size() > kMaxDocumentBytes) {
      res.plainText(413, "Request Entity Too Large");
      return;
    }
    const std::string base = req.header("X-Doc-Base");
    const bool askForBase = req.header("X-Can-Send-Base") == "1";
    auto put = store.putFromUI(makeText(std::move(req.body)), base, askForBase);  // the body is not needed after this
    if (!put.isOk()) {
      // The page's document refused, or this machine failing to store it (a
      // full disk, a file held by another program): the page keeps the
      // change and tries again either way, but only the first is its fault.
      res.plainText(put.isInvalid() ? 400 : 500, put.message());
      return;
    }
    if (put->needBase) {
      res.plainText(409, "base unknown");
      res.setHeader("X-Need-Base", "1");
      return;
    }
    res.status = 204;
    res.body.clear();
    res.sharedBody.reset();
    res.setHeader("X-Local-Ver", std::to_string(put->ver));
    if (!put->tag.empty()) res.setHeader("X-Doc-Tag", std::move(put->tag));
    if (put->reload) res.setHeader("X-Reload", "1");
    return;
  }
  if (req.method == "POST") {
    if (req.body.size() > kMaxDocumentBytes) {
      res.plainText(413, "Request Entity Too Large");
      return;
    }
    auto tag = store.keepBase(makeText(std::move(req.body)));
    if (!tag.isOk()) {
      res.plainText(400, tag.message());
      return;
    }
    res.status = 204;
    res.body.clear();
    res.sharedBody.reset();
    res.setHeader("X-Doc-Tag", *std::move(tag));
    return;
  }
  res.status = 405;
  res.body.clear();
  res.sharedBody.reset();
}

}  // namespace brovik
