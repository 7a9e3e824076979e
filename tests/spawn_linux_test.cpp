// Programs the program starts (the browser) against the descriptors it holds.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "net/http_server.h"
#include "platform/process.h"
#include "tests/temp_dir.h"

namespace brovik {
namespace {

namespace fs = std::filesystem;

// A browser outlives the program that started it: it must not keep the
// service's listening socket, or the folder's port stays taken after the
// program has ended.
TEST(StartDetached, TheStartedProgramGetsNoneOfOurDescriptors) {
  testing::TempDir tmp{"brovik-spawn-"};
  const fs::path pidFile = tmp / "pid", fds = tmp / "fds";
  int port = 0;
  {
    HttpServer server;
    auto bound = server.bind("127.0.0.1", 0);
    ASSERT_TRUE(bound.isOk()) << bound.message();
    port = *bound;
    const std::string script = "for f in /proc/$$/fd/*; do readlink $f; done > '" + fds.string() + "'; echo $$ > '" +
                               pidFile.string() + ".tmp'; mv '" + pidFile.string() + ".tmp' '" + pidFile.string() +
                               "'; exec sleep 30";
    ASSERT_TRUE(startDetached("sh", {"-c", script}).isOk());
    for (int i = 0; i < 250 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  pid_t pid = 0;
  std::ifstream(pidFile) >> pid;
  ASSERT_GT(pid, 0);
  std::ifstream list(fds);
  for (std::string line; std::getline(list, line);) EXPECT_EQ(line.find("socket:"), std::string::npos) << line;
  HttpServer again;
  auto rebound = again.bind("127.0.0.1", port);
  EXPECT_TRUE(rebound.isOk()) << rebound.message();
  kill(pid, SIGKILL);
}

}  // namespace
}  // namespace brovik
