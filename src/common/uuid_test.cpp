/*
 * Checks that generated identifiers have the version-4 text form and do not repeat, even when
 * several threads make them at once. HasVersion4Form judges the text alone and is first tried on
 * two strings it must refuse.
 */
#include "common/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

// xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx with lower-case hex digits x and V one
// of 8, 9, a, b.
bool HasVersion4Form(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Position 14 opens the third group and holds the version. Position 19 opens the fourth, where
  // the variant's top bits 10 allow only 8 to b.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(UuidTest, HasVersion4FormInLowerCase) {
  EXPECT_FALSE(HasVersion4Form("123e4567-e89b-12d3-a456-426614174000"));  // version 1
  EXPECT_FALSE(HasVersion4Form("123E4567-E89B-42D3-A456-426614174000"));  // upper case
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewUuid();
    ASSERT_TRUE(HasVersion4Form(id)) << id;
  }
}

TEST(UuidTest, IsUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread appends to its own inner vector, so no lock is needed. The jthreads join at
      // the end of the block, before made is read.
      threads.emplace_back([&made, t] {
        for (int i = 0; i < kPerThread; ++i) made[t].push_back(NewUuid());
      });
    }
  }
  // A repeated identifier would collapse here and leave fewer than 8000 entries.
  std::set<std::string> seen;
  for (const auto& ids : made) seen.insert(ids.begin(), ids.end());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));

  // Every random hex digit position takes many values, not a fixed pattern.
  for (std::size_t pos : {0u, 9u, 15u, 20u, 35u}) {
    std::set<char> digits;
    for (const auto& id : made[0]) digits.insert(id[pos]);
    EXPECT_GT(digits.size(), 8u) << "position " << pos;
  }
}

}  // namespace
}  // namespace kelvo
