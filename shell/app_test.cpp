#include "shell/app.h"

#include <gtest/gtest.h>

#include <thread>

#include "shell/window.h"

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
