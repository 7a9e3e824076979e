#include "platform/env.h"
#include "platform/paths.h"
#include "shell/browser_search_test.h"
#include "shell/window.h"

namespace brovik {
namespace {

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
