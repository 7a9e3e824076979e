// Shared libraries loaded when first needed instead of at start: the program
// starts without them and pays for them only once a feature uses them.
#pragma once

#include <dlfcn.h>

namespace brovik {

// Opens `soname` once for the life of the process (never closed); nullptr
// when it is not installed.
inline void* openLibrary(const char* soname) { return dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

// Looks up `name` in `lib` into `fn`; false when the library lacks it.
template <class F>
bool bindSymbol(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  return fn != nullptr;
}

}  // namespace brovik
