#include "platform/memory.h"

#include <cstdlib>

namespace brovik {

// Large pages need a privilege users do not hold: plain memory. The C
// runtime's heap takes blocks this large straight from the system and gives
// them back when they are freed.
void* allocateLargeBlock(size_t& size) { return std::malloc(size); }

void freeLargeBlock(void* p, size_t) { std::free(p); }

}  // namespace brovik
