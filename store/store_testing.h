// The test fixture shared by the store's tests and the data endpoint's: a
// fresh data folder per test and small helpers to seed and read its files.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "platform/fs.h"
#include "store/store.h"
#include "tests/temp_dir.h"

namespace brovik {

// Only systems with POSIX file modes can show owner-only access as modes.
constexpr bool kHasModes = std::filesystem::path::preferred_separator == '/';
constexpr std::filesystem::perms kOwnerOnly =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

class StoreFolder : public ::testing::Test {
 protected:
  std::filesystem::path file(const char* name) const { return dir / name; }
  void put(const char* name, const std::string& bytes) const { std::ofstream(file(name), std::ios::binary) << bytes; }
  std::optional<std::string> read(const char* name) const {
    auto r = readFile(file(name));
    if (!r.isOk()) return std::nullopt;
    return *r;
  }
  std::shared_ptr<Store> open() const {
    auto s = openStore(dir);
    EXPECT_TRUE(s.isOk()) << s.message();
    return s.isOk() ? *s : nullptr;
  }

  testing::TempDir tmp{"brovik-store-"};
  std::filesystem::path dir = tmp.path;
};

}  // namespace brovik
