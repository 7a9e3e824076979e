// Starting other programs.
#pragma once

#include <string>
#include <vector>

#include "base/status.h"

namespace brovik {

// Starts `program` with `args` (each passed as one argument, quoted as the
// platform requires), does not wait for it, and binds its standard streams to
// the null device. A program without a folder part is looked up on the
// executable search path. Errors only report a failure to start.
Status startDetached(const std::string& program, const std::vector<std::string>& args);

// The full path of `name` found on the executable search path, or "".
std::string findOnPath(const std::string& name);

}  // namespace brovik
