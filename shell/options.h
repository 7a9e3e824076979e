// The command line: -data <folder> and -no-window (one or two dashes; a text
// option takes its value as the next argument or after "=").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brovik {

struct Options {
  std::string data;  // the data folder exactly as typed, or ""
  bool noWindow = false;
};

struct ParsedOptions {
  Options options;
  // Set when the program must end now with this status: 0 after -h/-help,
  // 2 after a bad option. `message` then holds what goes to standard error.
  std::optional<int> exitCode;
  std::string message;
};

// `args` excludes the program name. Arguments after the options are ignored.
ParsedOptions parseOptions(const std::vector<std::string>& args);

// The option list with the help texts.
std::string usageText();

// The data folder: the option as typed; else APPDATA\Brovik; else the
// platform's configuration folder/Brovik; else "Brovik" in the working folder.
std::filesystem::path dataDir(const Options& options);

}  // namespace brovik
