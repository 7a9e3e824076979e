/*
 * Protects secrets with the system's per-user data protection, so no key is kept here and the key
 * path is empty. Both directions view the caller's bytes through a DATA_BLOB without copying them,
 * forbid system dialogs, and hand the output to takeBlob. Failures are turned into text by
 * lastErrorText, which must run right after the failed call.
 */
#include "platform/protect.h"

#include <windows.h>
#include <dpapi.h>

#include "platform/utf16_win.h"

namespace brovik {
namespace {

std::string lastErrorText(const char* what) {
  DWORD code = GetLastError();
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER the system stores a new buffer's address in buf, hence the cast and the
  // LocalFree below.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n && buf) {
    text = fromWide(std::wstring_view(buf, n));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  }
  if (buf) LocalFree(buf);
  if (text.empty()) text = "error " + std::to_string(code);
  return std::string(what) + ": " + text;
}

// Copies the system's output buffer and releases it at once.
std::string takeBlob(DATA_BLOB& out) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // After unprotecting, this buffer holds the plain secret, so it is wiped before being freed.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

}  // namespace

std::string protectKeyPathForTests() { return {}; }

Result<std::string> protectSecret(std::string_view plain) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()),
               plain.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  DATA_BLOB out{};
  if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return Status::error(lastErrorText("CryptProtectData"));
  return takeBlob(out);
}

Result<std::string> unprotectSecret(std::string_view blob) {
  DATA_BLOB in{static_cast<DWORD>(blob.size()),
               blob.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(blob.data()))};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return Status::error(lastErrorText("CryptUnprotectData"));
  return takeBlob(out);
}

}  // namespace brovik
