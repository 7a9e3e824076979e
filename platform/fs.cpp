// File operations built from the system-specific primitives of fs_*.cpp.
#include "platform/fs.h"

#include <system_error>

namespace brovik {

Status clearStaleName(const std::filesystem::path& file) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(file, ec);
  if (std::filesystem::is_directory(st)) return {};
  if (!std::filesystem::remove(file, ec) && ec) return Status::error(file.string() + ": " + ec.message());
  return {};
}

Status writeAtomic(const std::filesystem::path& file, std::string_view bytes) {
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  // A temporary name left by a crash may be a second name of another file
  // (a crash between making a link and renaming it): never written through.
  if (Status st = clearStaleName(tmp); !st.isOk()) return st;
  // writeFile removes the temporary file itself when writing or flushing fails.
  if (Status st = writeFile(tmp, bytes, /*flushToDisk=*/true); !st.isOk()) return st;
  if (Status st = replaceFile(tmp, file); !st.isOk()) {
    std::error_code ec;
    std::filesystem::remove(tmp, ec);
    return st;
  }
  return {};
}

Status copyFile(const std::filesystem::path& src, const std::filesystem::path& dst) {
  auto bytes = readFile(src);
  if (!bytes.isOk()) return bytes.status();
  return writeFile(dst, *bytes, /*flushToDisk=*/false);
}

}  // namespace brovik
