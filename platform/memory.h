// Memory for large blocks that are filled front to back (the JSON arena's).
#pragma once

#include <cstddef>

namespace brovik {

// At least `size` bytes; `size` is raised to what was allocated. Where the
// system offers huge pages, a large block is aligned and rounded up for them
// and marked as wanting them (a hint: without it the block works the same).
// Free with std::free. Null when out of memory. Thread-safe.
void* allocateLargeBlock(size_t& size);

}  // namespace brovik
