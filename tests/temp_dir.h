// A private temporary folder for a test or benchmark: made new (never one
// that exists, so runs side by side and leftovers of a killed run do not
// meet), removed with everything in it when the object goes.
#pragma once

#include <filesystem>
#include <string>

namespace brovik::testing {

class TempDir {
 public:
  // A new folder in the system's temporary folder, named `prefix` and a
  // random number. Throws std::filesystem::filesystem_error when the
  // temporary folder is unusable.
  explicit TempDir(const std::string& prefix = "brovik-test-");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // Removes the folder unless kept; errors are ignored (a file still open
  // on Windows).
  ~TempDir();

  std::filesystem::path operator/(const std::string& name) const { return path / name; }
  // Leaves the folder in place, for a look at a run afterwards.
  void keep() { keep_ = true; }

  const std::filesystem::path path;

 private:
  bool keep_ = false;
};

}  // namespace brovik::testing
