// Test helpers for the sync tests: a key folder of its own so protection
// never touches the user's real key, and a file's text.
#pragma once

#include <filesystem>
#include <string>

#include "platform/env.h"
#include "platform/fs.h"
#include "tests/temp_dir.h"

namespace brovik::testing {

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
