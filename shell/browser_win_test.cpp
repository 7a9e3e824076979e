/*
 * Checks the order in which findBrowser tries its Windows candidates, by pointing three folder
 * variables at a temporary tree and adding fake programs step by step.
 */
#include "platform/env.h"
#include "platform/paths.h"
#include "shell/browser_search_testing.h"
#include "shell/window.h"

namespace brovik {
namespace {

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
  // The Edge file is still on disk; only the variable leading to it is emptied. The folder at
  // edgeX86 is passed over again, so the search falls through to Chrome.
  setEnv("LOCALAPPDATA", "");
  EXPECT_EQ(findBrowser(), chromePf) << "an empty variable drops its candidates";
}

}  // namespace
}  // namespace brovik
