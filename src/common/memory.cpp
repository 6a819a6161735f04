/*
 * Wraps glibc's malloc_trim; with any other C library it does nothing and returns false.
 */
#include "common/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kelvo {

bool ReleaseFreedMemory() {
#if defined(__GLIBC__)
  return malloc_trim(0) == 1;
#else
  return false;
#endif
}

}  // namespace kelvo
