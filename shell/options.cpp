/*
 * Turns the command-line arguments into options or an early exit, and picks the data folder.
 * parseOptions reads left to right and returns at the first help flag or error with exitCode set;
 * an empty exitCode lets the caller go on with the options. dataDir then uses the given folder or
 * falls back through the environment.
 */
#include "shell/options.h"

#include "platform/env.h"
#include "platform/paths.h"

namespace brovik {

std::string usageText() {
  return "Usage of brovik:\n"
         "  -data string\n"
         "    \t기록 폴더 (기본: %APPDATA%\\Brovik)\n"
         "  -no-window\n"
         "    \t앱 창을 열지 않음 (주소는 기록 폴더의 instance.json)\n";
}

namespace {
std::optional<bool> parseBool(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}
}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions out;
  auto fail = [&out](const std::string& why) {
    out.exitCode = 2;
    out.message = why + "\n" + usageText();
    return out;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" ends the options too; whatever follows the end is ignored without an error.
    if (a.size() < 2 || a[0] != '-') break;  // the first non-option ends the options
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends them too
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    // Only the first '=' splits: -data=a=b gives the name "data" and the value "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      out.exitCode = 0;
      out.message = usageText();
      return out;
    }
    if (name == "data") {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -data");
        value = args[++i];
      }
      out.options.data = *value;
    } else if (name == "no-window") {
      // A value counts only when joined by '='. In "-no-window false" the flag is set to true, and
      // "false" then ends the options.
      if (value) {
        auto b = parseBool(*value);
        if (!b) return fail("invalid boolean value \"" + *value + "\" for -no-window: parse error");
        out.options.noWindow = *b;
      } else {
        out.options.noWindow = true;
      }
    } else {
      return fail("flag provided but not defined: -" + name);
    }
  }
  return out;
}

std::filesystem::path dataDir(const Options& options) {
  // An empty value, as from "-data=", counts as no folder given.
  if (!options.data.empty()) return pathFromUtf8(options.data);
  if (std::string appdata = getEnv("APPDATA"); !appdata.empty()) return pathFromUtf8(appdata) / "Brovik";
  if (auto config = userConfigDir(); !config.empty()) return config / "Brovik";
  return "Brovik";
}

}  // namespace brovik
