/*
 * Looks up and sets headers by name without regard to case, and builds plain-text answers; with
 * repeated names the first match counts.
 */
#include "localapi/http.h"

#include <algorithm>
#include <cctype>

namespace brovik {
namespace {
// The size check comes first because std::equal reads as many characters of `b` as `a` has. The
// casts keep bytes above 0x7f from reaching tolower as negative values.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
}  // namespace

std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return {};
}

// Tells a missing header from an empty one, for both of which header() returns an empty string.
bool Request::hasHeader(std::string_view name) const {
  for (const auto& kv : headers)
    if (sameName(kv.first, name)) return true;
  return false;
}

void Response::setHeader(std::string_view name, std::string value) {
  for (auto& kv : headers)
    if (sameName(kv.first, name)) {
      kv.second = std::move(value);
      return;
    }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (sameName(k, name)) return v;
  return {};
}

void Response::plainText(int code, std::string_view text) {
  status = code;
  setHeader("Content-Type", "text/plain; charset=utf-8");
  setHeader("X-Content-Type-Options", "nosniff");
  // Drops any shared body set earlier, leaving the text in `body` as the only content.
  sharedBody.reset();
  body.assign(text);
  body += '\n';
}

}  // namespace brovik
