#include "common/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace kelvo {
namespace {

TEST(UuidTest, HasVersion4FormInLowerCase) {
  const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewUuid();
    ASSERT_EQ(id.size(), 36u);
    ASSERT_TRUE(std::regex_match(id, form)) << id;
  }
}

TEST(UuidTest, IsUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<std::string>> made(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&made, t] {
        for (int i = 0; i < kPerThread; ++i) made[t].push_back(NewUuid());
      });
    }
  }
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
