#include "server/names.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

namespace brovik::server {

namespace {

std::string_view trim(std::string_view name) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!name.empty() && space(name.front())) name.remove_prefix(1);
  while (!name.empty() && space(name.back())) name.remove_suffix(1);
  return name;
}

}  // namespace

std::optional<std::string> normalizeName(std::string_view name) {
  name = trim(name);
  utf8proc_uint8_t* out = nullptr;
  // Decomposes, folds case, then composes again: the result is NFC even
  // where folding produced a decomposed sequence.
  utf8proc_ssize_t n = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(name.data()), static_cast<utf8proc_ssize_t>(name.size()), &out,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_REJECTNA));
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(out, &std::free);
  if (n < 0) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

std::optional<std::string> loginName(std::string_view typed) {
  typed = trim(typed);
  // Normalising may shorten a name (composing, say, from three code points
  // to one) but never by this much: longer text is no name.
  if (typed.size() > 8 * kMaxNameBytes) return std::nullopt;
  std::optional<std::string> name = normalizeName(typed);
  if (!name) {
    name = std::string(typed);
    for (char& c : *name)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // No account has a NUL in its name (a command line cannot give one, and
  // PostgreSQL refuses it in text, which would make the login an error).
  if (name->empty() || name->size() > kMaxNameBytes || name->find('\0') != std::string::npos) return std::nullopt;
  return name;
}

std::string nameProblem(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name.size() > kMaxNameBytes) return "the name is longer than " + std::to_string(kMaxNameBytes) + " bytes";
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(name.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(name.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t len = utf8proc_iterate(p, left, &cp);
    if (len <= 0) return "the name is not valid UTF-8";
    switch (utf8proc_category(cp)) {
      case UTF8PROC_CATEGORY_CC:
      case UTF8PROC_CATEGORY_CF:
      case UTF8PROC_CATEGORY_CS:
      case UTF8PROC_CATEGORY_CO:
      case UTF8PROC_CATEGORY_CN:
      case UTF8PROC_CATEGORY_ZS:
      case UTF8PROC_CATEGORY_ZL:
      case UTF8PROC_CATEGORY_ZP:
        return "the name holds white space, control or invisible characters";
      default:
        break;
    }
    p += len;
    left -= len;
  }
  return {};
}

}  // namespace brovik::server
