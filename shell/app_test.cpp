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

TEST(WindowWatch, QuitsOnlyAfterThePingLimit) {
  App app;
  app.watchTick = std::chrono::milliseconds(10);
  app.pingLimit = std::chrono::milliseconds(200);
  app.lastPing = nowMillis();
  std::thread watch([&app] { app.watchWindow(); });
  // Pings keep it alive...
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    app.lastPing = nowMillis();
  }
  EXPECT_FALSE(app.ctx.raised());
  // ...and their end stops the program.
  EXPECT_TRUE(app.ctx.waitFor(std::chrono::seconds(10)));
  watch.join();
}

TEST(WindowWatch, TheTraySettingInTheStoreKeepsTheProgramRunning) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / "brovik-watch-test";
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto st = openStore(dir);
  ASSERT_TRUE(st.isOk()) << st.message();
  App app;
  app.st = *st;
  ASSERT_TRUE(app.st->putFromUI(makeText(R"({"settings":{"trayOnClose":true}})")).isOk());
  app.watchTick = std::chrono::milliseconds(10);
  app.pingLimit = std::chrono::milliseconds(50);
  app.lastPing = nowMillis() - 60000;  // long silent
  std::thread watch([&app] { app.watchWindow(); });
  if (!trayAvailable()) {
    // No tray to come back through: a silent page ends the program whatever
    // the setting says.
    EXPECT_TRUE(app.ctx.waitFor(std::chrono::seconds(10)));
    watch.join();
    fs::remove_all(dir);
    return;
  }
  EXPECT_FALSE(app.ctx.waitFor(std::chrono::milliseconds(300)));
  // Sync (or the page) turns the setting off: the next tick ends the program.
  ASSERT_TRUE(app.st->putFromUI(makeText(R"({"settings":{"trayOnClose":false}})")).isOk());
  EXPECT_TRUE(app.ctx.waitFor(std::chrono::seconds(10)));
  watch.join();
  fs::remove_all(dir);
}

TEST(WindowWatch, ReturnsWhenTheProgramStops) {
  App app;
  app.watchTick = std::chrono::milliseconds(10);
  app.lastPing = nowMillis();
  std::thread watch([&app] { app.watchWindow(); });
  app.quit();
  app.quit();  // only the first call counts; more are harmless
  watch.join();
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
