// Memory for large blocks that are filled front to back (the JSON arena's)
// and for the large tables of one operation (the merge's).
#pragma once

#include <cstddef>
#include <new>

namespace brovik {

// At least `size` bytes; `size` is raised to what was allocated. A block of
// 1 MiB and more comes straight from the system and goes back to it when
// freed: kept in the C library's heap instead, the tens of MB of one merge
// would stay resident while the program idles. Where the system offers
// huge pages, a block of 4 MiB and more is aligned and rounded up for them
// and marked as wanting them (a hint: without it the block works the same).
// Null when out of memory. Thread-safe.
void* allocateLargeBlock(size_t& size);
// Frees a block of allocateLargeBlock; `size` is the size asked for or the
// one it was raised to.
void freeLargeBlock(void* p, size_t size);

// A standard allocator whose allocations of 1 MiB and more are large
// blocks, for the tables of one operation that grow with the document.
template <class T>
struct LargeBlockAllocator {
  using value_type = T;
  static constexpr size_t kLarge = size_t{1} << 20;

  LargeBlockAllocator() = default;
  template <class U>
  LargeBlockAllocator(const LargeBlockAllocator<U>&) {}  // NOLINT: as the standard's allocators

  T* allocate(size_t n) {
    size_t bytes = n * sizeof(T);
    if (bytes < kLarge) return static_cast<T*>(::operator new(bytes));
    void* p = allocateLargeBlock(bytes);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) {
    size_t bytes = n * sizeof(T);
    if (bytes < kLarge) {
      ::operator delete(p);
    } else {
      freeLargeBlock(p, bytes);
    }
  }
  template <class U>
  bool operator==(const LargeBlockAllocator<U>&) const {
    return true;
  }
};

}  // namespace brovik
