// The fixture shared by the platforms' browser-search tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "tests/temp_dir.h"

namespace brovik {

namespace fs = std::filesystem;

// Fake browser installs under a temporary tree; the environment points the
// candidate search at it (Windows: the three folder variables; Linux: PATH).
class BrowserSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) saved.emplace_back(v, getEnv(v));
  }
  void TearDown() override {
    for (const auto& [k, v] : saved) setEnv(k, v);
  }
  void file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    fs::permissions(p, fs::perms::owner_all);
  }
  static constexpr const char* kVars[] = {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA", "PATH"};
  // A fresh folder per test, so two runs at once (or a left-over tree) never meet.
  testing::TempDir tmp{"brovik-browser-"};
  fs::path root = tmp.path;
  std::vector<std::pair<std::string, std::string>> saved;
};

}  // namespace brovik
