// Programs the program starts (the browser) against the handles it holds.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "net/http_server.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "tests/temp_dir.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;

// A browser outlives the program that started it: it must not inherit the
// service's listening socket, or the folder's port stays taken after the
// program has ended. The program itself stands in for a browser that lingers.
TEST(StartDetached, TheStartedProgramGetsNoneOfOurHandles) {
  testing::TempDir tmp{"brovik-spawn-"};
  const fs::path data = tmp / "data";
  int port = 0;
  {
    HttpServer server;
    auto bound = server.bind("127.0.0.1", 0);
    ASSERT_TRUE(bound.isOk()) << bound.message();
    port = *bound;
    ASSERT_TRUE(startDetached(BROVIK_TEST_PROGRAM, {"-no-window", "-data", pathToUtf8(data)}).isOk());
    for (int i = 0; i < 500 && !fs::exists(data / "instance.json"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(data / "instance.json"));
  std::stringstream text;
  text << std::ifstream(data / "instance.json").rdbuf();
  const auto pid = nlohmann::json::parse(text.str())["pid"].get<DWORD>();
  HttpServer again;
  auto rebound = again.bind("127.0.0.1", port);
  EXPECT_TRUE(rebound.isOk()) << rebound.message();
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
    TerminateProcess(h, 1);
    WaitForSingleObject(h, 5000);
    CloseHandle(h);
  }
}

}  // namespace
}  // namespace brovik
