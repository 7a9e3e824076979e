#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "shell/main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int rc = brovik::brovikMain(args);
  std::fflush(nullptr);
  // Threads still serving a late request end with the process.
  std::_Exit(rc);
}
