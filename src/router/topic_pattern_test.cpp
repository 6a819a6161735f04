/*
 * Checks the topics written for patterns with different parts set, and the single levels they are
 * joined from. Small functions prepare the patterns, a table pairs each one with the exact topic
 * expected, and one parameterized test compares them. Two plain tests cover the level methods and
 * the parts that the factory functions leave empty.
 */
#include "router/topic_pattern.h"

#include <gtest/gtest.h>

namespace kelvo::router {
namespace {

TopicPattern Discovery() {
  TopicPattern p;
  p.payload_type = "j1";
  p.msg_type = "cmd";
  p.resource_type = "discovery";
  return p;
}

// Without a resource type String() takes the seven-level form, so one keyed level is followed by
// six wildcards.
TopicPattern OnlyPayloadType() {
  TopicPattern p;
  p.payload_type = "j1";
  return p;
}

// Fills the three parts that the device pattern leaves empty, so that all seven levels carry a
// value.
TopicPattern FullDevice() {
  TopicPattern p = TopicPatternDevices("kelvo", "1");
  p.msg_type = "cmd";
  p.service_name = "water_heater";
  p.service_address = "2";
  return p;
}

TopicPattern AppWithService() {
  // The service parts are not written for adapter-like resource types.
  TopicPattern p;
  p.payload_type = "j1";
  p.resource_type = "app";
  p.resource_name = "kelvo";
  p.service_name = "ignored";
  return p;
}

// The name is left empty while the address is set, which puts a wildcard in the middle of the
// topic instead of shortening it.
TopicPattern Cloud() {
  TopicPattern p;
  p.payload_type = "j1";
  p.msg_type = "evt";
  p.resource_type = "cloud";
  p.resource_address = "1";
  return p;
}

TopicPattern UnknownResourceType() {
  TopicPattern p;
  p.resource_type = "thing";
  return p;
}

// `name` becomes the suffix of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct PatternCase {
  const char* name;
  TopicPattern pattern;
  const char* want;
};

class TopicPatternStringTest : public ::testing::TestWithParam<PatternCase> {};

TEST_P(TopicPatternStringTest, WritesSubscriptionTopic) {
  EXPECT_EQ(GetParam().pattern.String(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, TopicPatternStringTest,
    ::testing::Values(
        PatternCase{"Adapter", TopicPatternAdapter("kelvo", "1"), "pt:j1/+/rt:ad/rn:kelvo/ad:1"},
        PatternCase{"Devices", TopicPatternDevices("kelvo", "1"),
                    "pt:j1/+/rt:dev/rn:kelvo/ad:1/+/+"},
        PatternCase{"OnlyPayloadType", OnlyPayloadType(), "pt:j1/+/+/+/+/+/+"},
        PatternCase{"Empty", TopicPattern{}, "+/+/+/+/+/+/+"},
        PatternCase{"Discovery", Discovery(), "pt:j1/mt:cmd/rt:discovery"},
        PatternCase{"FullDevice", FullDevice(),
                    "pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:2"},
        PatternCase{"AppWithService", AppWithService(), "pt:j1/+/rt:app/rn:kelvo/+"},
        PatternCase{"Cloud", Cloud(), "pt:j1/mt:evt/rt:cloud/+/ad:1"},
        PatternCase{"UnknownResourceType", UnknownResourceType(), "+/+/rt:thing/+/+/+/+"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TopicPatternTest, EachPartIsKeyAndValueOrWildcard) {
  TopicPattern p = FullDevice();
  EXPECT_EQ(p.Pt(), "pt:j1");
  EXPECT_EQ(p.Mt(), "mt:cmd");
  EXPECT_EQ(p.Rt(), "rt:dev");
  EXPECT_EQ(p.Rn(), "rn:kelvo");
  EXPECT_EQ(p.Ra(), "ad:1");
  EXPECT_EQ(p.Sv(), "sv:water_heater");
  EXPECT_EQ(p.Sa(), "ad:2");

  TopicPattern empty;
  for (const auto& part :
       {empty.Pt(), empty.Mt(), empty.Rt(), empty.Rn(), empty.Ra(), empty.Sv(), empty.Sa()}) {
    EXPECT_EQ(part, "+");
  }
}

TEST(TopicPatternTest, AdapterAndDevicesLeaveOtherPartsEmpty) {
  // std::pair turns both literals into const char*, which gives the two list elements one type
  // although "ad" and "dev" differ in length. Comparing with a std::string then compares the text.
  for (const auto& [p, type] : {std::pair{TopicPatternAdapter("kelvo", "7"), "ad"},
                                std::pair{TopicPatternDevices("kelvo", "7"), "dev"}}) {
    EXPECT_EQ(p.payload_type, "j1");
    EXPECT_EQ(p.resource_type, type);
    EXPECT_EQ(p.resource_name, "kelvo");
    EXPECT_EQ(p.resource_address, "7");
    EXPECT_TRUE(p.msg_type.empty());
    EXPECT_TRUE(p.service_name.empty());
    EXPECT_TRUE(p.service_address.empty());
  }
}

}  // namespace
}  // namespace kelvo::router
