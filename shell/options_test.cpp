/*
 * Feeds argument lists to parseOptions as table rows, then checks the order in which dataDir picks
 * a folder by changing APPDATA. A new spelling of an option needs just one more row.
 */
#include "shell/options.h"

#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/paths.h"

namespace brovik {
namespace {

TEST(Options, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string data;
    bool noWindow;
    int exitCode;  // -1: runs
  } cases[] = {
      {{}, "", false, -1},
      {{"-data", "x"}, "x", false, -1},
      {{"--data", "x"}, "x", false, -1},
      {{"-data=x"}, "x", false, -1},
      {{"--data=a=b"}, "a=b", false, -1},
      {{"-data="}, "", false, -1},
      {{"-no-window"}, "", true, -1},
      {{"--no-window", "-data", "d"}, "d", true, -1},
      {{"-no-window=false"}, "", false, -1},
      {{"-data", "d", "rest", "-bogus"}, "d", false, -1},  // arguments after the options are ignored
      {{"-data", "d", "--", "-bogus"}, "d", false, -1},
      {{"-data", "-no-window"}, "-no-window", false, -1},  // a text option takes the next argument
      {{"-data"}, "", false, 2},
      {{"-bogus"}, "", false, 2},
      {{"---data", "x"}, "", false, 2},
      {{"-no-window=maybe"}, "", false, 2},
      {{"-h"}, "", false, 0},
      {{"--help"}, "", false, 0},
  };
  for (const auto& c : cases) {
    ParsedOptions p = parseOptions(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(p.exitCode.value_or(-1), c.exitCode) << label;
    // Rows that end the program leave their data and noWindow columns uncompared. Their message
    // must hold the help texts instead, after help (0) and a bad option (2) alike, so rewording
    // either help line means editing the strings below.
    if (!p.exitCode) {
      EXPECT_EQ(p.options.data, c.data) << label;
      EXPECT_EQ(p.options.noWindow, c.noWindow) << label;
    } else {
      EXPECT_NE(p.message.find("기록 폴더 (기본: %APPDATA%\\Brovik)"), std::string::npos) << label;
      EXPECT_NE(p.message.find("앱 창을 열지 않음 (주소는 기록 폴더의 instance.json)"), std::string::npos) << label;
    }
  }
}

TEST(Options, DataFolderOrder) {
  // The environment belongs to the whole process, so the old value is put back at the end; EXPECT
  // rather than ASSERT lets a failed check still reach that line.
  const std::string savedAppData = getEnv("APPDATA");
  setEnv("APPDATA", "/somewhere/roaming");
  EXPECT_EQ(dataDir({"rel/기록", false}), pathFromUtf8("rel/기록")) << "as typed, relative stays relative";
  EXPECT_EQ(dataDir({"", false}), pathFromUtf8("/somewhere/roaming") / "Brovik");
  setEnv("APPDATA", "");
  auto fallback = dataDir({"", false});
  // Just the last part is compared, since the folder above it depends on the platform.
  EXPECT_EQ(fallback.filename(), "Brovik");
  EXPECT_NE(fallback, pathFromUtf8("/somewhere/roaming") / "Brovik");
  setEnv("APPDATA", savedAppData);
}

}  // namespace
}  // namespace brovik
