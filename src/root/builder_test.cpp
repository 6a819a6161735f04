/*
 * Tests the builder's validation and chaining, and the topic deduplication. Two table-driven
 * suites run one body per row: one builds an app from a chosen set of parts and compares the
 * outcome, the other compares a deduplicated list with the expected one. No app is started.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "bus/transport.h"
#include "root/root.h"

namespace kelvo::root {
namespace {

// One combination of builder kind and supplied parts, with the exact error text Build must return
// for it.
struct CheckCase {
  const char* name;
  bool edge_app;
  bool mqtt;
  bool discovery;
  bool lifecycle;
  const char* error;  // empty: Build succeeds
};

class BuildCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(BuildCheckTest, ChecksInOrder) {
  const auto& c = GetParam();
  Builder builder = c.edge_app ? NewEdgeAppBuilder() : NewCoreAppBuilder();
  if (c.mqtt) {
    // Never started: Build does not connect.
    builder.WithMQTT(
        bus::NewMqttTransport("tcp://127.0.0.1:1", "builder-test", "", "", true, 1, 1));
  }
  if (c.discovery) builder.WithServiceDiscovery(discovery::NewSharedResource());
  if (c.lifecycle) builder.WithLifecycle(lifecycle::New());

  auto app = builder.Build();
  if (std::string(c.error).empty()) {
    // ASSERT leaves the test on failure, so the result is not dereferenced below when it holds an
    // error.
    ASSERT_TRUE(app.has_value()) << app.error().Text();
    EXPECT_NE(*app, nullptr);
  } else {
    ASSERT_FALSE(app.has_value());
    EXPECT_EQ(app.error().Text(), c.error);
  }
}

// The messages are spelled out again here, so a change of wording in the builder fails these
// tests.
constexpr char kNoMqtt[] = "builder: it is required to provide MQTT broker instance";
constexpr char kNoDiscovery[] =
    "builder: it is required to provide service discovery resource instance";
constexpr char kNoLifecycle[] =
    "builder: it is required for an edge app to provide a lifecycle service instance";
constexpr char kCoreLifecycle[] =
    "builder: it is not allowed for a core app to provide a lifecycle service instance";

// Rows that break several rules at once pin the order of the checks. CoreNoMqtt also has a
// forbidden lifecycle, yet must report the missing broker. The names become part of the test
// names, so they must be unique within the suite and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Checks, BuildCheckTest,
    ::testing::Values(CheckCase{"EdgeEmpty", true, false, false, false, kNoMqtt},
                      CheckCase{"NoMqttBeforeNoDiscovery", true, false, false, true, kNoMqtt},
                      CheckCase{"CoreNoMqtt", false, false, true, true, kNoMqtt},
                      CheckCase{"NoDiscovery", true, true, false, true, kNoDiscovery},
                      CheckCase{"NoDiscoveryBeforeLifecycle", true, true, false, false,
                                kNoDiscovery},
                      CheckCase{"EdgeWithoutLifecycle", true, true, true, false, kNoLifecycle},
                      CheckCase{"CoreWithLifecycle", false, true, true, true, kCoreLifecycle},
                      CheckCase{"EdgeComplete", true, true, true, true, ""},
                      CheckCase{"CoreComplete", false, true, true, false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuilderTest, SettersChainOnTheSameBuilder) {
  Builder builder = NewEdgeAppBuilder();
  // Covers both overloads: the variadic one with a string literal and a std::string mixed, then
  // the vector one.
  Builder& chained = builder.WithTopicSubscription("a", std::string("b"))
                         .WithTopicSubscription(std::vector<std::string>{"c"})
                         .WithLifecycle(lifecycle::New());
  EXPECT_EQ(&chained, &builder);
}

struct DedupCase {
  const char* name;
  std::vector<std::string> topics;
  std::vector<std::string> want;
};

class DeduplicateTest : public ::testing::TestWithParam<DedupCase> {};

TEST_P(DeduplicateTest, KeepsFirstSeenOrder) {
  EXPECT_EQ(Deduplicate(GetParam().topics), GetParam().want);
}

// The inputs are deliberately unsorted: "b", "a", "b", "c", "a", "a" must give "b", "a", "c", so
// an implementation that sorts and would return "a", "b", "c" fails.
INSTANTIATE_TEST_SUITE_P(
    Topics, DeduplicateTest,
    ::testing::Values(DedupCase{"Empty", {}, {}}, DedupCase{"NoDuplicates", {"b", "a"}, {"b", "a"}},
                      DedupCase{"Duplicates", {"b", "a", "b", "c", "a", "a"}, {"b", "a", "c"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelvo::root
