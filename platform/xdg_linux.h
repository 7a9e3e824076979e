// The XDG base folders shared by the Linux platform files. Linux-only.
#pragma once

#include <filesystem>
#include <string>

#include "platform/env.h"

namespace brovik {

// $XDG_STATE_HOME when absolute, else ~/.local/state; empty when neither is
// known.
inline std::filesystem::path xdgStateHome() {
  std::string xdg = getEnv("XDG_STATE_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  if (std::string home = getEnv("HOME"); !home.empty()) return std::filesystem::path(home) / ".local" / "state";
  return {};
}

}  // namespace brovik
