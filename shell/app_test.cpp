#include "shell/app.h"
#include "platform/tray.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "shell/window.h"
#include "store/store.h"

namespace brovik {
namespace {

TEST(TraySetting, ReadFromDocumentText) {
  struct Case {
    const char* text;
    bool on;
  } cases[] = {
      {R"({"settings":{"trayOnClose":true}})", true},
      {R"({"version":1,"settings":{"halfLife":5,"trayOnClose":true}})", true},
      {R"({"settings":{"trayOnClose":false}})", false},
      {R"({})", false},
      {"", false},
      {"not json", false},
      {R"({"settings":{"trayOnClose":"yes"}})", false},
      {R"({"settings":{"trayOnClose":1}})", false},
      {R"({"settings":[]})", false},
      {R"({"settings":null})", false},
      {"{\"note\":\"\xff\",\"settings\":{\"trayOnClose\":true}}", true},  // damaged text elsewhere
  };
  for (const auto& c : cases) EXPECT_EQ(trayOnCloseIn(c.text), c.on) << c.text;
}

TEST(App, ServicesCarryThePartsAndThePing) {
  App app;
  app.host = "127.0.0.1:7";
  app.dir = "folder";
  app.lastPing = 5;
  Services sv = app.services();
  EXPECT_EQ(sv.host, "127.0.0.1:7");
  EXPECT_EQ(sv.dataDir, std::filesystem::path("folder"));
  ASSERT_TRUE(sv.pinged);
  sv.pinged();
  EXPECT_GT(app.lastPing.load(), 5) << "a ping through the service is the page's sign of life";
}

TEST(WindowWatch, DecisionAtOneTick) {
  using ms = std::chrono::milliseconds;
  const ms limit(45000);
  struct Case {
    const char* name;
    ms silentFor;
    bool keepsInTray;
    bool ends;
    bool trayAsked;
  } cases[] = {
      {"just pinged", ms(0), false, false, false},
      {"silent up to the limit", limit, false, false, false},
      {"silent past the limit", limit + ms(1), false, true, true},
      {"silent past the limit, kept in the tray", limit + ms(1), true, false, true},
      {"silent for an hour, kept in the tray", ms(3600000), true, false, true},
      {"ping from the future (clock set back)", ms(-60000), false, false, false},
  };
  for (const auto& c : cases) {
    bool asked = false;
    bool ends = windowWatchEnds(c.silentFor, limit, [&] {
      asked = true;
      return c.keepsInTray;
    });
    EXPECT_EQ(ends, c.ends) << c.name;
    EXPECT_EQ(asked, c.trayAsked) << c.name << ": the document is read only for a silent page";
  }
}

// The loop itself, bounded: a page silent for long ends the program at the
// next tick, and a program ending for another reason ends the watch. Only
// waits with generous bounds; never races a ping against a limit.
TEST(WindowWatch, LoopEndsTheProgramAndEndsWithIt) {
  {
    App app;
    app.watchTick = std::chrono::milliseconds(10);
    app.pingLimit = std::chrono::milliseconds(50);
    app.lastPing = nowMillis() - 60000;
    std::thread watch([&app] { app.watchWindow(); });
    EXPECT_TRUE(app.stop.waitFor(std::chrono::seconds(30)));
    watch.join();
  }
  {
    App app;
    app.watchTick = std::chrono::milliseconds(10);
    app.lastPing = nowMillis();
    std::thread watch([&app] { app.watchWindow(); });
    app.quit();
    watch.join();  // a watch that missed the stop would hang here
  }
}

TEST(WindowWatch, TraySettingIsReadFromTheStore) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("brovik-watch-test-" + std::to_string(nowMillis()));
  fs::create_directories(dir);
  auto st = openStore(dir);
  ASSERT_TRUE(st.isOk()) << st.message();
  App app;
  EXPECT_FALSE(app.trayEnabled()) << "no store: nothing keeps the program";
  app.store = *st;
  ASSERT_TRUE(app.store->putFromUI(makeText(R"({"settings":{"trayOnClose":true}})")).isOk());
  // Without a tray to come back through, a closed window ends the program
  // whatever the setting says.
  EXPECT_EQ(app.trayEnabled(), trayAvailable());
  ASSERT_TRUE(app.store->putFromUI(makeText(R"({"settings":{"trayOnClose":false}})")).isOk());
  EXPECT_FALSE(app.trayEnabled()) << "a change from sync or the page counts at the next tick";
  fs::remove_all(dir);
}

TEST(Browser, ArgumentsInOrder) {
  auto args = browserArgs("http://127.0.0.1:5/", "prof");
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[0], "--app=http://127.0.0.1:5/");
  EXPECT_EQ(args[1], "--user-data-dir=prof");
  EXPECT_EQ(args[2], "--window-size=960,600");
  EXPECT_EQ(args[3], "--no-first-run");
  EXPECT_EQ(args[4], "--no-default-browser-check");
}

}  // namespace
}  // namespace brovik
