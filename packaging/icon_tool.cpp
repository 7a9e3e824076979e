// Writes the program's icon files from the tray icon's drawing code, at build
// time, so the exe, the installer and the Linux packages show the very
// picture the tray draws.
//   brovik_icon ico FILE            a Windows icon: 16, 20, 24, 32, 40, 48, 64
//                                   and 256 pixels (256 as PNG, the rest as
//                                   32-bit bitmaps with alpha)
//   brovik_icon png SIZE FILE       one PNG of SIZE*SIZE pixels
// Exit status 0 on success, 1 on a write error, 2 on bad arguments.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "shell/tray_icon.h"

namespace {

using Bytes = std::vector<unsigned char>;

void put16(Bytes& b, unsigned v) {
  b.push_back(v & 0xff);
  b.push_back(v >> 8 & 0xff);
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}
void put32be(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(v >> s & 0xff);
}

void pngChunk(Bytes& out, const char* type, const Bytes& data) {
  put32be(out, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put32be(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// An 8-bit RGBA PNG (straight alpha, as iconPixels gives it).
Bytes png(int n) {
  const std::vector<std::uint32_t> px = brovik::iconPixels(n);
  Bytes raw;
  for (int y = 0; y < n; ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < n; ++x) {
      const std::uint32_t p = px[static_cast<size_t>(y) * n + x];
      raw.insert(raw.end(), {static_cast<unsigned char>(p >> 16), static_cast<unsigned char>(p >> 8),
                             static_cast<unsigned char>(p), static_cast<unsigned char>(p >> 24)});
    }
  }
  uLongf zn = compressBound(static_cast<uLong>(raw.size()));
  Bytes z(zn);
  if (compress2(z.data(), &zn, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK) std::exit(1);
  z.resize(zn);
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  Bytes ihdr;
  put32be(ihdr, static_cast<std::uint32_t>(n));
  put32be(ihdr, static_cast<std::uint32_t>(n));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter choice, no interlace
  pngChunk(out, "IHDR", ihdr);
  pngChunk(out, "IDAT", z);
  pngChunk(out, "IEND", {});
  return out;
}

// A 32-bit bitmap as an icon image: the header with the doubled height,
// the colour rows bottom-up in BGRA, then the 1-bit mask (set = transparent).
Bytes dib(int n) {
  const std::vector<std::uint32_t> px = brovik::iconPixels(n);
  Bytes out;
  put32(out, 40);
  put32(out, static_cast<std::uint32_t>(n));
  put32(out, static_cast<std::uint32_t>(2 * n));
  put16(out, 1);
  put16(out, 32);
  for (int i = 0; i < 6; ++i) put32(out, 0);  // BI_RGB, sizes and palette unused
  for (int y = n - 1; y >= 0; --y)
    for (int x = 0; x < n; ++x) put32(out, px[static_cast<size_t>(y) * n + x]);
  const int stride = (n + 31) / 32 * 4;
  for (int y = n - 1; y >= 0; --y) {
    Bytes row(static_cast<size_t>(stride), 0);
    for (int x = 0; x < n; ++x)
      if ((px[static_cast<size_t>(y) * n + x] >> 24) == 0) row[static_cast<size_t>(x / 8)] |= 0x80 >> (x % 8);
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

Bytes ico() {
  const int sizes[] = {16, 20, 24, 32, 40, 48, 64, 256};
  const unsigned count = sizeof sizes / sizeof sizes[0];
  std::vector<Bytes> images;
  for (int n : sizes) images.push_back(n >= 256 ? png(n) : dib(n));
  Bytes out;
  put16(out, 0);
  put16(out, 1);  // an icon
  put16(out, count);
  std::uint32_t offset = 6 + 16 * count;
  for (unsigned i = 0; i < count; ++i) {
    out.push_back(sizes[i] >= 256 ? 0 : static_cast<unsigned char>(sizes[i]));  // 0 means 256
    out.push_back(sizes[i] >= 256 ? 0 : static_cast<unsigned char>(sizes[i]));
    out.push_back(0);  // no palette
    out.push_back(0);
    put16(out, 1);   // planes
    put16(out, 32);  // bits per pixel
    put32(out, static_cast<std::uint32_t>(images[i].size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(images[i].size());
  }
  for (const Bytes& b : images) out.insert(out.end(), b.begin(), b.end());
  return out;
}

int writeFile(const char* path, const Bytes& b) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  f.close();
  if (!f) {
    std::fprintf(stderr, "brovik_icon: cannot write %s\n", path);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "ico" && argc == 3) return writeFile(argv[2], ico());
  if (what == "png" && argc == 4) {
    const int n = std::atoi(argv[2]);
    if (n >= 16 && n <= 1024) return writeFile(argv[3], png(n));
  }
  std::fprintf(stderr, "usage: brovik_icon ico FILE | brovik_icon png SIZE FILE\n");
  return 2;
}
