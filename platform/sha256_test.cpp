// The digest that names the instance lock, against the standard's vectors
// (the same on both platforms, so both builds name one folder's lock alike).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/instance.h"

namespace brovik {
namespace {

std::string hex(const std::array<std::uint8_t, 32>& d) {
  std::string out;
  char b[3];
  for (auto x : d) {
    std::snprintf(b, sizeof b, "%02x", x);
    out += b;
  }
  return out;
}

TEST(Sha256, StandardVectors) {
  struct {
    std::string in;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // 56 bytes: the length no longer fits the first block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(sha256(c.in)), c.digest) << c.in.size() << " bytes";
}

}  // namespace
}  // namespace brovik
