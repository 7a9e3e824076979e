// The JSON answer and the bounded JSON request-body reader shared by the API
// handlers.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/status.h"

namespace brovik {

// Writes `value` as the body with "Content-Type: application/json;
// charset=utf-8" and `status`, followed by one line break. Object members come
// out in the value's own order (use nlohmann::ordered_json for records whose
// fields have a declared order).
void writeJSON(Response& res, int status, const nlohmann::ordered_json& value);

// Only this much of a request body is ever looked at.
constexpr size_t kMaxJSONBody = 65536;

// One member of a request record: its JSON name and where its value goes.
// Integers accept only integral JSON numbers; texts only strings; truth values
// only booleans.
struct BodyField {
  std::string_view name;
  std::variant<bool*, std::string*, std::int64_t*> target;
};

// Reads the first JSON value in the first 64 KiB of the body into the fields.
// Member names match exactly first, else without regard to case; unknown
// members and bytes after the first value are ignored; `null` (the whole body
// or a member) leaves the zero values. Fails (with a text for a 400 answer)
// when there is no complete JSON value, it is not an object or null, or a
// member has the wrong type; fields read before the failure keep their values.
Status readBody(const Request& req, std::initializer_list<BodyField> fields);

}  // namespace brovik
