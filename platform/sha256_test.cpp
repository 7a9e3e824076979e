// The digest that names the instance lock and the MAC that proves the local
// service knows its key, against the standards' vectors (the same on both
// platforms, so both builds agree).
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

TEST(HmacSha256, StandardVectors) {
  struct {
    std::string key, msg;
    const char* mac;
  } cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(hmacSha256(c.key, c.msg)), c.mac) << c.msg;
  EXPECT_EQ(toHex(std::string("\x01\xab\xff", 3)), "01abff");
}

TEST(RandomBytes, FreshEachCall) {
  auto a = randomBytes(32), b = randomBytes(32);
  ASSERT_TRUE(a.isOk() && b.isOk());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace brovik
