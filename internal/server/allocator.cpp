#include "internal/server/allocator.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace server {

void TuneAllocator() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    // glibc raises its mmap threshold to the size of every mapped block
    // that is freed (up to 32 MiB), after which multi-megabyte bodies come
    // from the heap and their pages stay with the process once freed
    // (measured: +11 MB over idle after a few 2.6 MB requests). A fixed
    // threshold keeps every block from 512 KiB up in a mapping of its own,
    // unmapped when freed; it also fixes the trim threshold, so freed heap
    // tops above 1 MiB go back too.
    mallopt(M_MMAP_THRESHOLD, 512 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
  });
#endif
}

}  // namespace server
