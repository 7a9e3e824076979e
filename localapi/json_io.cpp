#include "localapi/json_io.h"

#include <sstream>

#include "base/text.h"

namespace brovik {

void writeJSON(Response& res, int status, const nlohmann::ordered_json& value) {
  res.status = status;
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  res.sharedBody.reset();
  try {
    res.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (...) {
    res.body.clear();  // the status stands; nothing sensible to add
  }
  res.body += '\n';
}

namespace {

bool assign(const nlohmann::json& v, const BodyField& f) {
  if (v.is_null()) return true;
  return std::visit(
      [&v](auto* target) -> bool {
        using T = std::remove_pointer_t<decltype(target)>;
        if constexpr (std::is_same_v<T, bool>) {
          if (!v.is_boolean()) return false;
          *target = v.get<bool>();
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (!v.is_string()) return false;
          *target = v.get<std::string>();
        } else {
          if (v.is_number_integer() && !v.is_number_unsigned()) {
            *target = v.get<std::int64_t>();
          } else if (v.is_number_unsigned() && v.get<std::uint64_t>() <= INT64_MAX) {
            *target = static_cast<std::int64_t>(v.get<std::uint64_t>());
          } else {
            return false;
          }
        }
        return true;
      },
      f.target);
}

}  // namespace

// Reads the first JSON value of `text` into the fields (readBody's rules).
static Status readJSONInto(std::string_view text, std::initializer_list<BodyField> fields) try {
  nlohmann::json doc;
  // Reading from a stream is not strict: the first complete value counts,
  // whatever follows it. A text that holds none throws.
  std::istringstream in{std::string(text)};
  in >> doc;
  if (doc.is_null()) return {};
  if (!doc.is_object()) return Status::error("the body is not a JSON object");
  for (const BodyField& f : fields) {
    // An exact match wins; otherwise the last member whose name matches
    // without regard to case.
    const nlohmann::json* value = nullptr;
    auto exact = doc.find(std::string(f.name));
    if (exact != doc.end()) {
      value = &*exact;
    } else {
      for (auto it = doc.begin(); it != doc.end(); ++it)
        if (equalFold(it.key(), f.name)) value = &it.value();
    }
    if (value && !assign(*value, f)) return Status::error("\"" + std::string(f.name) + "\" has the wrong type");
  }
  return {};
} catch (...) {
  return Status::error("the body is not JSON");
}

Status readBody(const Request& req, std::initializer_list<BodyField> fields) {
  std::string_view body = req.body;
  if (body.size() > kMaxJSONBody) body = body.substr(0, kMaxJSONBody);
  return readJSONInto(body, fields);
}

}  // namespace brovik
