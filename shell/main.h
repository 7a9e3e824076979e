// The program: start-up, running, shutdown.
#pragma once

#include <string>
#include <vector>

namespace brovik {

// Runs the program with the command-line arguments after the program name
// (UTF-8). Returns the exit status: 0 at every end, failures included, except
// the command-line parser's (2 for a bad option, 0 for -h). Start-up failures
// are shown with errorBox first.
int brovikMain(const std::vector<std::string>& args);

}  // namespace brovik
