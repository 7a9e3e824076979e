#include "platform/memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace brovik {

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kHugePage = size_t{2} << 20;
// From here on blocks come from mmap: the C library's heap would keep them
// (its threshold for mmap rises with every large block freed).
constexpr size_t kMapped = size_t{1} << 20;

size_t roundedUp(size_t size, size_t unit) { return (size + unit - 1) & ~(unit - 1); }
// What a block of `size` takes: huge pages from two of them on.
size_t mappedSize(size_t size) { return roundedUp(size, size >= 2 * kHugePage ? kHugePage : kPage); }

}  // namespace

void* allocateLargeBlock(size_t& size) {
  if (size < kMapped) return std::malloc(size);
  size = mappedSize(size);
  const bool huge = size >= 2 * kHugePage;
  // mmap gives page alignment only: for huge pages, one more and the ends
  // trimmed.
  const size_t total = huge ? size + kHugePage : size;
  void* raw = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  if (!huge) return raw;
  auto* first = static_cast<char*>(raw);
  auto* p = reinterpret_cast<char*>(roundedUp(reinterpret_cast<uintptr_t>(first), kHugePage));
  if (p != first) munmap(first, static_cast<size_t>(p - first));
  if (size_t tail = static_cast<size_t>(first + total - (p + size)); tail != 0) munmap(p + size, tail);
  // Pages are still faulted in only as they are reached, but 2 MiB at a time:
  // faulting in 4 KiB pages one by one costs more than parsing into them.
  madvise(p, size, MADV_HUGEPAGE);
  return p;
}

void freeLargeBlock(void* p, size_t size) {
  if (p == nullptr) return;
  if (size < kMapped) {
    std::free(p);
  } else {
    munmap(p, mappedSize(size));
  }
}

}  // namespace brovik
