/*
 * Hashes, draws random bytes and takes the program's locks through Windows calls. A lock here is
 * the existence of a named mutex, which no code waits on. holdFolderLock only turns a folder into
 * such a name and passes it to holdInstanceLock.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>

#include "platform/handle_win.h"
#include "platform/instance.h"
#include "platform/utf16_win.h"

namespace brovik {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  BCRYPT_ALG_HANDLE alg = nullptr;
  if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) != 0) return out;
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) == 0) {
    BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(bytes.data())), static_cast<ULONG>(bytes.size()),
                   0);
    BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0);
    // The hash object goes before the provider it was created from.
    BCryptDestroyHash(hash);
  }
  BCryptCloseAlgorithmProvider(alg, 0);
  return out;
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(n),
                      BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    return Status::error("BCryptGenRandom failed");
  return out;
}

InstanceLock holdInstanceLock(const std::string& name) {
  const std::wstring wide = toWide(name);
  // The handle is never closed: the mutex marks ownership until the process
  // ends, and the system frees it then, also after a crash.
  HANDLE h = CreateMutexW(nullptr, FALSE, wide.c_str());
  if (!h) return InstanceLock::unknown;
  // CreateMutexW also succeeds when the name exists already, and only the last error tells the two
  // cases apart, so no other call may come in between. A second call for the same name in this
  // process would get taken too.
  return GetLastError() == ERROR_ALREADY_EXISTS ? InstanceLock::taken : InstanceLock::owner;
}

// FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. This handle closes on
// return; only the mutex has to last.
InstanceLock holdFolderLock(const std::filesystem::path& dir) {
  // The folder's identity, whichever of its names (case, short name, link) was used.
  WinHandle h(CreateFileW(dir.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!h.valid() || !GetFileInformationByHandle(h.get(), &info)) return InstanceLock::unknown;
  // Volume 1a2b3c4d with index parts 1 and 2f gives Local\Brovik-folder-1a2b3c4d-000000010000002f;
  // the fixed widths make it 45 characters, which fit with the final null.
  char name[64];
  std::snprintf(name, sizeof name, "Local\\Brovik-folder-%08lx-%08lx%08lx", info.dwVolumeSerialNumber,
                info.nFileIndexHigh, info.nFileIndexLow);
  return holdInstanceLock(name);
}

}  // namespace brovik
