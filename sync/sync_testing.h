// Test helpers for the sync tests: a private temporary folder, and a key
// folder of its own so protection never touches the user's real key.
#pragma once

#include <filesystem>
#include <random>
#include <string>

#include "platform/env.h"
#include "platform/fs.h"

namespace brovik::testing {

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(const std::string& prefix = "brovik-sync-") {
    std::random_device random;
    do path = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
    while (!std::filesystem::create_directory(path));
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

// Points the protection key (Linux) at a folder of the test's own.
struct KeyHome {
  TempDir dir{"brovik-key-"};
  KeyHome() { setEnv("XDG_STATE_HOME", dir.path.string()); }
  ~KeyHome() { setEnv("XDG_STATE_HOME", ""); }
};

inline std::string slurp(const std::filesystem::path& p) {
  auto r = readFile(p);
  return r.isOk() ? r.value() : std::string();
}

}  // namespace brovik::testing
