#include "platform/platform.h"

#include <cstdlib>  // defines __GLIBC__ where it applies
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tesmira::platform {

void release_freed_memory() {
#if defined(__GLIBC__)
  // Setting the threshold (here to glibc's own default) turns its adjustment off.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // glibc gives each thread that allocates a heap of its own, up to eight per core; the
  // server's workers and the commands' threads then spread freed memory over dozens of
  // heaps that each keep some. A few heaps serve this program's concurrency as well.
  mallopt(M_ARENA_MAX, 4);
#endif
}

}  // namespace tesmira::platform
