#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdlib>

namespace brovik {

namespace {
constexpr size_t kHugePage = size_t{2} << 20;
}

void* allocateLargeBlock(size_t& size) {
  if (size < 2 * kHugePage) return std::malloc(size);
  size = (size + kHugePage - 1) & ~(kHugePage - 1);
  void* p = std::aligned_alloc(kHugePage, size);
  if (p != nullptr) madvise(p, size, MADV_HUGEPAGE);
  return p;
}

}  // namespace brovik
