#include "base/heap.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace base {

void ReserveHeap(std::size_t bytes) {
  constexpr std::uintptr_t kHuge = 2u << 20;  // a transparent huge page on x86-64
  // Beyond 16 MB malloc will not keep blocks of twice the size on the heap.
  if (bytes < kHuge || bytes > (16u << 20)) return;
  // What is freed stays on the heap, and large blocks are carved from it
  // instead of getting mappings of their own (each a run of small faults).
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * bytes));
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(2 * bytes));
  auto top = reinterpret_cast<std::uintptr_t>(sbrk(0));
  if (top == static_cast<std::uintptr_t>(-1)) return;
  // A block that is never touched or freed (it costs address space only)
  // first takes the heap up to about a huge-page boundary, so that little of
  // the reserve below lies before its first whole huge page.
  std::uintptr_t gap = ((top + kHuge - 1) & ~(kHuge - 1)) - top;
  static void* spacer = nullptr;
  if (gap > 4096 && !spacer) spacer = std::malloc(gap - 4096);
  void* block = std::malloc(bytes);
  if (!block) return;
  auto start = reinterpret_cast<std::uintptr_t>(block);
  std::free(block);
  auto end = reinterpret_cast<std::uintptr_t>(sbrk(0));
  start = (start + kHuge - 1) & ~(kHuge - 1);
  // Under a sanitizer the block comes from elsewhere and the heap is left as it is.
  if (start >= top && end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

}  // namespace base
