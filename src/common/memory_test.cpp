#include "common/memory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// The private resident memory of this process in kB (RssAnon).
long PrivateKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

TEST(ReleaseFreedMemoryTest, FreedPagesInsideTheHeapLeaveTheResidentSet) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizer's allocator replaces the one this trims";
#endif
  // 8 MB in 1 KB blocks, touched; then every block but the last is freed,
  // so the heap cannot shrink from its top and the freed pages stay
  // resident until they are handed back.
  constexpr int kBlocks = 8 * 1024;
  std::vector<char*> blocks;
  blocks.reserve(kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    auto* b = static_cast<char*>(std::malloc(1000));
    ASSERT_NE(b, nullptr);
    for (int j = 0; j < 1000; j += 64) b[j] = static_cast<char>(j);
    blocks.push_back(b);
  }
  for (int i = 0; i + 1 < kBlocks; ++i) std::free(blocks[i]);
  const long before = PrivateKb();
  ASSERT_GT(before, 0);

  EXPECT_TRUE(ReleaseFreedMemory());
  const long after = PrivateKb();
  EXPECT_LT(after, before - 4 * 1024) << "before " << before << " kB, after " << after << " kB";
  std::free(blocks.back());
}

}  // namespace
}  // namespace kelvo
