#include "platform/fs.h"

#include <windows.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "platform/handle_win.h"
#include "platform/paths.h"
#include "platform/utf16_win.h"

namespace brovik {
namespace {

Status osError(const std::filesystem::path& file, DWORD err) {
  return Status::error(pathToUtf8(file) + ": " + winErrorText(err));
}

}  // namespace

Result<std::string> readFile(const std::filesystem::path& file) {
  WinHandle h(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND)
      return Status::notFound(osError(file, err).message());
    return osError(file, err);
  }
  std::string out;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h.get(), &size) && size.QuadPart > 0) out.reserve(static_cast<size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h.get(), buf, sizeof buf, &got, nullptr)) return osError(file, GetLastError());
    if (got == 0) break;
    out.append(buf, got);
  }
  return out;
}

Status writeFile(const std::filesystem::path& file, std::string_view bytes, bool flushToDisk) {
  // Files in the user's profile inherit owner-only access rights from the
  // folder; no sharing while the file is being written.
  WinHandle h(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h.valid()) return osError(file, GetLastError());
  DWORD firstErr = 0;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (!firstErr && left > 0) {
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(left, 1u << 30));
    DWORD put = 0;
    if (!WriteFile(h.get(), p, chunk, &put, nullptr)) {
      firstErr = GetLastError();
    } else {
      p += put;
      left -= put;
    }
  }
  if (!firstErr && flushToDisk && !FlushFileBuffers(h.get())) firstErr = GetLastError();
  if (!h.close() && !firstErr) firstErr = GetLastError();
  if (firstErr) {
    DeleteFileW(file.c_str());
    return osError(file, firstErr);
  }
  return {};
}

Status writeFileWhile(const std::filesystem::path& file, std::string_view bytes,
                      const std::function<Status()>& meanwhile, bool reuseBlocks) {
  // Blocks are not used again here; what matters is that a file at `file`
  // is never written through: CREATE_ALWAYS would empty a file that has
  // another name too. The name alone goes.
  if (reuseBlocks) DeleteFileW(file.c_str());
  if (!meanwhile) return writeFile(file, bytes, /*flushToDisk=*/true);
  // Windows has no call that starts the disk's writing without waiting for
  // it, so the write and its flush go to a thread of their own.
  Status written, done;
  try {
    std::thread writer([&] { written = writeFile(file, bytes, /*flushToDisk=*/true); });
    done = meanwhile();
    writer.join();
  } catch (const std::system_error&) {
    // No thread to be had: one after the other.
    done = meanwhile();
    if (done.isOk()) return writeFile(file, bytes, /*flushToDisk=*/true);
    return done;
  }
  if (!done.isOk()) {
    if (written.isOk()) DeleteFileW(file.c_str());
    return done;
  }
  return written;
}

Status replaceFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Write-through: the call returns only after the move reached the disk.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return osError(to, GetLastError());
  return {};
}

Status exchangeFiles(const std::filesystem::path&, const std::filesystem::path& b) {
  // Windows has no call that swaps two names in one step.
  return Status::error(pathToUtf8(b) + ": names cannot be swapped here");
}

}  // namespace brovik
