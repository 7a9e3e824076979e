#include "shell/app.h"
#include "platform/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "shell/window.h"
#include "store/store.h"
#include "tests/temp_dir.h"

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

TEST(WindowWatch, NextStep) {
  using ms = std::chrono::milliseconds;
  const ms limit(45000);
  constexpr auto end = WatchStep::Kind::end, later = WatchStep::Kind::later, untilNudged = WatchStep::Kind::untilNudged;
  struct Case {
    const char* name;
    ms silentFor;
    bool keepsInTray;
    WatchStep::Kind kind;
    ms wait;  // for `later`
    bool trayAsked;
  } cases[] = {
      {"just pinged: look after the limit", ms(0), false, later, limit, false},
      {"silent for 30 s", ms(30000), false, later, ms(15001), false},
      {"silent exactly the limit", limit, false, later, ms(1), false},
      {"silent past the limit", limit + ms(1), false, end, ms(0), true},
      {"silent past the limit, kept in the tray", limit + ms(1), true, untilNudged, ms(0), true},
      {"silent for an hour, kept in the tray", ms(3600000), true, untilNudged, ms(0), true},
      {"ping from the future (clock set back): never more than the limit", ms(-3600000), false, later, limit, false},
  };
  for (const auto& c : cases) {
    bool asked = false;
    WatchStep step = windowWatchStep(c.silentFor, limit, [&] {
      asked = true;
      return c.keepsInTray;
    });
    EXPECT_EQ(step.kind, c.kind) << c.name;
    if (c.kind == later) {
      EXPECT_EQ(step.wait.count(), c.wait.count()) << c.name;
    }
    EXPECT_EQ(asked, c.trayAsked) << c.name << ": the document is read only for a silent page";
  }
}

// The loop itself, bounded: a silent page ends the program, a program ending
// for another reason ends the watch (also while the tray keeps the program),
// and a watch kept by the tray looks again when nudged. Only waits with
// generous bounds; never races a ping against a limit.
TEST(WindowWatch, LoopEndsTheProgramAndEndsWithIt) {
  {
    App app;
    app.pingLimit = std::chrono::milliseconds(50);
    app.lastPing = nowMillis() - 60000;
    app.keepsInTray = [] { return false; };
    std::thread watch([&app] { app.watchWindow(); });
    EXPECT_TRUE(app.stop.waitFor(std::chrono::seconds(30)));
    watch.join();
  }
  {
    App app;
    app.lastPing = nowMillis();
    std::thread watch([&app] { app.watchWindow(); });
    app.quit();
    watch.join();  // a watch that missed the stop would hang here (its next look is 45 s away)
  }
  {
    App app;
    app.lastPing = nowMillis() - 60000;
    std::atomic<int> asked{0};
    app.keepsInTray = [&asked] { return ++asked == 1; };  // kept at first, then no longer
    std::thread watch([&app] { app.watchWindow(); });
    while (asked.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(app.stop.waitFor(std::chrono::milliseconds(100))) << "kept in the tray, the program goes on";
    app.nudgeWatch();  // the setting changed
    EXPECT_TRUE(app.stop.waitFor(std::chrono::seconds(30))) << "a nudged watch decides again";
    watch.join();
  }
  {
    App app;
    app.lastPing = nowMillis() - 60000;
    app.keepsInTray = [] { return true; };
    std::thread watch([&app] { app.watchWindow(); });
    app.stop.raise();  // raised without quit: the shell nudges the watch after the stop
    app.nudgeWatch();
    watch.join();
  }
}

TEST(WindowWatch, TraySettingIsReadFromTheStore) {
  namespace fs = std::filesystem;
  const testing::TempDir dir("brovik-watch-test-");
  auto st = openStore(dir.path);
  ASSERT_TRUE(st.isOk()) << st.message();
  App app;
  EXPECT_FALSE(app.trayEnabled()) << "no store: nothing keeps the program";
  app.store = *st;
  ASSERT_TRUE(app.store->putFromUI(makeText(R"({"settings":{"trayOnClose":true}})")).isOk());
  // Without a tray to come back through, a closed window ends the program
  // whatever the setting says.
  EXPECT_EQ(app.trayEnabled(), trayAvailable());
  ASSERT_TRUE(app.store->putFromUI(makeText(R"({"settings":{"trayOnClose":false}})")).isOk());
  EXPECT_FALSE(app.trayEnabled()) << "a change from sync or the page counts at the next look";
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
