#include <iterator>

#include "platform/browser.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "shell/browser_search_testing.h"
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

namespace brovik {
namespace {

TEST_F(BrowserSearch, TheKeyNeverGoesOnTheBrowsersCommandLine) {
  // Every user can read a Linux command line (/proc/PID/cmdline): the browser
  // gets an owner-only page that forwards to the address with the key.
  const std::string key(64, 'c');
  const std::string url = "http://127.0.0.1:20001/#k=" + key;
  const fs::path forwarder = root / "folder with space" / "open.html";
  fs::create_directories(forwarder.parent_path());
  auto address = launchAddress(url, forwarder);
  ASSERT_TRUE(address.isOk()) << address.message();
  EXPECT_EQ(address->find(key), std::string::npos) << *address;
  EXPECT_EQ(*address, "file://" + pathToUtf8(root) + "/folder%20with%20space/open.html");
  EXPECT_EQ(fs::status(forwarder).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(forwarder);
  std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(page.find("location.replace(\"" + url + "\")"), std::string::npos) << page;
  // An address that could break out of the page's script is refused.
  EXPECT_FALSE(launchAddress("http://127.0.0.1:1/#k=\"</script>", forwarder).isOk());
}

}  // namespace
}  // namespace brovik
