#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/env.h"
#include "platform/paths.h"
#include "shell/window.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;

// Fake browser installs under a temporary tree; the environment points the
// candidate search at it (Windows: the three folder variables; Linux: PATH).
class BrowserSearch : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / "brovik-browser-test";
    fs::remove_all(root);
    for (const char* v : kVars) saved.emplace_back(v, getEnv(v));
  }
  void TearDown() override {
    for (const auto& [k, v] : saved) setEnv(k, v);
    fs::remove_all(root);
  }
  void file(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    fs::permissions(p, fs::perms::owner_all);
  }
  static constexpr const char* kVars[] = {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA", "PATH"};
  fs::path root;
  std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(BrowserSearch, PrefersTheFirstCandidateThatIsAFile) {
  const fs::path bin1 = root / "bin1", bin2 = root / "bin2";
  setEnv("PATH", pathToUtf8(bin1) + ":" + pathToUtf8(bin2));
  EXPECT_EQ(findBrowser(), fs::path());
  file(bin2 / "microsoft-edge");
  EXPECT_EQ(findBrowser(), bin2 / "microsoft-edge");
  file(bin2 / "chromium");
  EXPECT_EQ(findBrowser(), bin2 / "chromium") << "chromium comes first";
  fs::create_directories(bin1 / "google-chrome");
  EXPECT_EQ(findBrowser(), bin2 / "chromium") << "a folder is no browser";
}

}  // namespace
}  // namespace brovik
