#include "platform/memory.h"

#include <malloc.h>

#include <fstream>
#include <string>

namespace korv::platform {

void bound_allocator_growth() {
  mallopt(M_ARENA_MAX, MALLOC_ARENA_MAX);
  // A fixed threshold also stops glibc from raising it after each large free, which would move
  // the next large blocks into the heap, where they stay.
  mallopt(M_MMAP_THRESHOLD, MALLOC_MMAP_THRESHOLD_BYTES);
}

void release_free_heap() { malloc_trim(0); }

long long resident_set_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return 0;
}

}  // namespace korv::platform
