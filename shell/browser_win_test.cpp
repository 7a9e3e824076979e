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
  const fs::path x86 = root / "pf86", pf = root / "pf", local = root / "local";
  setEnv("ProgramFiles(x86)", pathToUtf8(x86));
  setEnv("ProgramFiles", pathToUtf8(pf));
  setEnv("LOCALAPPDATA", pathToUtf8(local));
  const fs::path edgeLocal = local / "Microsoft" / "Edge" / "Application" / "msedge.exe";
  const fs::path chromePf = pf / "Google" / "Chrome" / "Application" / "chrome.exe";
  const fs::path edgeX86 = x86 / "Microsoft" / "Edge" / "Application" / "msedge.exe";
  file(chromePf);
  EXPECT_EQ(findBrowser(), chromePf);
  file(edgeLocal);
  EXPECT_EQ(findBrowser(), edgeLocal) << "every Edge place comes before every Chrome place";
  fs::create_directories(edgeX86);  // a folder where the program should be
  EXPECT_EQ(findBrowser(), edgeLocal) << "a candidate that is a folder is skipped";
  setEnv("LOCALAPPDATA", "");
  EXPECT_EQ(findBrowser(), chromePf) << "an empty variable drops its candidates";
}

}  // namespace
}  // namespace brovik
