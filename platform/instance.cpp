/*
 * Builds a keyed hash on the platform's sha256 and writes it as hex text for helloProof.
 */
#include "platform/instance.h"

namespace brovik {

std::array<std::uint8_t, 32> hmacSha256(std::string_view key, std::string_view message) {
  constexpr size_t kBlock = 64;
  std::string k(key);
  // The key must fill exactly one block: a 70-byte key becomes its 32-byte digest plus 32 zeros,
  // while a 64-byte key is used as it is.
  if (k.size() > kBlock) {
    auto d = sha256(k);
    k.assign(reinterpret_cast<const char*>(d.data()), d.size());
  }
  k.resize(kBlock, '\0');
  std::string inner(kBlock, '\0'), outer(kBlock, '\0');
  for (size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(k[i] ^ 0x36);
    outer[i] = static_cast<char>(k[i] ^ 0x5c);
  }
  inner.append(message);
  auto ih = sha256(inner);
  outer.append(reinterpret_cast<const char*>(ih.data()), ih.size());
  return sha256(outer);
}

std::string toHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up shift to 0..15 and not to a negative index: 0xaf gives
  // "af".
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string helloProof(std::string_view key, std::string_view nonce, int port) {
  auto mac = hmacSha256(key, std::string(nonce) + ":" + std::to_string(port));
  return toHex({reinterpret_cast<const char*>(mac.data()), mac.size()});
}

}  // namespace brovik
