#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  brovik::server::hideUrlPasswords(argc, argv);
  int rc = brovik::server::runCli(args);
  std::fflush(nullptr);
  // Threads still finishing a late request end with the process.
  std::_Exit(rc);
}
