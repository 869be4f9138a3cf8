#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "base/heap.hpp"

namespace {

// The reserve changes how malloc grows and returns memory; whatever it did,
// blocks of every size must still come back whole and distinct, also when
// the reserve is asked for again.
TEST(ReserveHeap, AllocationOfEverySizeStillWorks) {
  for (int round = 0; round < 2; round++) {
    base::ReserveHeap(8u << 20);
    std::vector<std::unique_ptr<char[]>> blocks;
    const size_t sizes[] = {1, 24, 4096, 100000, 1u << 20, 6u << 20, 20u << 20};
    for (size_t i = 0; i < std::size(sizes); i++) {
      blocks.emplace_back(new char[sizes[i]]);
      std::memset(blocks.back().get(), static_cast<int>('a' + i), sizes[i]);
    }
    for (size_t i = 0; i < std::size(sizes); i++) {
      const char* b = blocks[i].get();
      EXPECT_EQ(b[0], static_cast<char>('a' + i)) << sizes[i];
      EXPECT_EQ(b[sizes[i] - 1], static_cast<char>('a' + i)) << sizes[i];
    }
  }
  // Sizes it does not take are ignored.
  base::ReserveHeap(0);
  base::ReserveHeap(1u << 30);
  base::ReserveHeap(64u << 20);
  void* p = std::calloc(1u << 20, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(static_cast<unsigned char*>(p)[(1u << 20) - 1], 0);
  std::free(p);
}

}  // namespace
