// Account names. One account, one name, however it was typed: surrounding
// white space goes, then the text is put in Unicode NFC with full case
// folding (utf8proc), so "한결" typed composed or decomposed, or "ÄLICE" and
// "älice", name the same account.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brovik::server {

// The longest account name, in bytes of its normalised form.
inline constexpr size_t kMaxNameBytes = 64;

// The normalised name; nullopt when `name` is not valid UTF-8 or holds a
// code point that Unicode has not assigned (its folding could change in a
// later Unicode version).
std::optional<std::string> normalizeName(std::string_view name);

// The account a login names: the normalised name; for text that is not
// valid UTF-8 (which older versions accepted as names) the old form, trimmed
// with ASCII letters lowered. nullopt when no account can have that name
// (empty, longer than kMaxNameBytes, or holding a NUL), so the login can be refused before
// anything is counted or hashed.
std::optional<std::string> loginName(std::string_view typed);

// Why `name` (already normalised) cannot be an account name, or "" when it
// can: not empty, at most kMaxNameBytes bytes, no white space, control,
// format or private-use characters.
std::string nameProblem(std::string_view name);

}  // namespace brovik::server
