/*
 * Keeps an access key and a port in a small JSON file in a given directory. loadAccess() takes
 * over the fields that pass their checks and makes a new key when none does, but does not store
 * it; that needs a call to saveAccess().
 */
#include "shell/access.h"

#include <nlohmann/json.hpp>

#include "platform/fs.h"
#include "platform/instance.h"
#include "platform/paths.h"

namespace brovik {

namespace {
const char* const kFile = "access.json";
}

bool isAccessKey(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

Result<LocalAccess> loadAccess(const std::filesystem::path& dir) {
  LocalAccess access;
  if (auto text = readFile(dir / kFile); text.isOk()) {
    auto j = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (j.is_object()) {
      if (auto k = j.find("key"); k != j.end() && k->is_string() && isAccessKey(k->get<std::string>()))
        access.key = k->get<std::string>();
      if (auto p = j.find("port"); p != j.end() && p->is_number_integer() && *p > 0 && *p < 65536)
        access.port = p->get<int>();
    }
  }
  if (access.key.empty()) {
    auto bytes = randomBytes(32);
    if (!bytes.isOk()) return bytes.status();
    access.key = toHex(*bytes);
    access.newKey = true;
  }
  return access;
}

Status saveAccess(const std::filesystem::path& dir, const LocalAccess& access) {
  nlohmann::ordered_json j;
  j["key"] = access.key;
  j["port"] = access.port;
  return writeAtomic(dir / kFile, j.dump());
}

int derivedPort(const std::filesystem::path& dir) {
  std::error_code ec;
  auto full = std::filesystem::absolute(dir, ec);
  auto d = sha256(pathToUtf8((ec ? dir : full).lexically_normal()));
  // The first two hash bytes give 0 to 65535, so the port lies between 20000 and 31999: bytes 0x30
  // and 0x39 make 12345, which leaves 345 and gives port 20345.
  return 20000 + static_cast<int>((std::uint32_t{d[0]} << 8 | d[1]) % 12000);
}

}  // namespace brovik
