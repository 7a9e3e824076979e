/*
 * Creates a randomly named folder for each object and deletes it on destruction unless kept.
 */
#include "tests/temp_dir.h"

#include <random>

namespace brovik::testing {

namespace {
std::filesystem::path makeNew(const std::string& prefix) {
  std::random_device random;
  std::filesystem::path p;
  // create_directory returns false for an existing folder, so a taken name draws again.
  do p = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
  while (!std::filesystem::create_directory(p));
  return p;
}
}  // namespace

TempDir::TempDir(const std::string& prefix) : path(makeNew(prefix)) {}

TempDir::~TempDir() {
  if (keep_) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace brovik::testing
