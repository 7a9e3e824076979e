#include "platform/memory.h"

#include <cstdlib>

namespace brovik {

// The C runtime has no aligned allocation that std::free releases, and
// large pages need a privilege users do not hold: plain memory.
void* allocateLargeBlock(size_t& size) { return std::malloc(size); }

}  // namespace brovik
