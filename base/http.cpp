/*
 * Looks up and replaces headers by a linear scan that ignores case, and builds plain-text answers
 * on top of that.
 */
#include "base/http.h"

#include "base/text.h"

namespace brovik {

std::string headerIn(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

std::string Request::header(std::string_view name) const { return headerIn(headers, name); }

void Response::setHeader(std::string_view name, std::string value) {
  for (auto& kv : headers)
    if (equalFold(kv.first, name)) {
      // The entry keeps its position and its name's first spelling; only the value changes.
      kv.second = std::move(value);
      return;
    }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::header(std::string_view name) const { return headerIn(headers, name); }

void Response::plainText(int code, std::string_view text) {
  status = code;
  setHeader("Content-Type", "text/plain; charset=utf-8");
  setHeader("X-Content-Type-Options", "nosniff");
  // bodyView() prefers sharedBody, so one set earlier would hide the text assigned below.
  sharedBody.reset();
  body.assign(text);
  body += '\n';
}

}  // namespace brovik
