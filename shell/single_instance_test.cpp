#include "shell/single_instance.h"

#include <gtest/gtest.h>

namespace brovik {
namespace {

TEST(InstanceLockName, DefaultFolderAndDigestOfTheTextAsTyped) {
  EXPECT_EQ(instanceLockName(""), "Local\\Brovik");
  // The first 8 bytes of SHA-256 of the UTF-8 text, lower-case hex.
  EXPECT_EQ(instanceLockName("x"), "Local\\Brovik-2d711642b726b044");
  EXPECT_EQ(instanceLockName("C:\\Users\\민수\\기록"), "Local\\Brovik-ced4cf95d3d0b1aa");
  // No cleaning: another spelling of a folder is another instance.
  EXPECT_NE(instanceLockName("C:\\Users\\민수\\기록\\"), instanceLockName("C:\\Users\\민수\\기록"));
}

}  // namespace
}  // namespace brovik
