#pragma once

#include <cstddef>

namespace base {

// Prepares the heap for a command about to hold `bytes` of data: the heap
// grows in one step and asks for transparent huge pages, so filling it costs a
// few page faults instead of one per 4 KB. Takes 2 to 16 MB, ignores other
// sizes. Best effort: the program runs the same when the kernel declines.
void ReserveHeap(std::size_t bytes);

}  // namespace base
