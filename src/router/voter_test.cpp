/*
 * Tests single voters against one sample request, then routings that combine several voters. A
 * table lists each voter with the vote expected for that request. The routing tests check that
 * every voter has to accept, that asking stops at the first refusal, and that joined lists keep
 * their order.
 */
#include "router/voter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "router/router.h"

namespace kelvo::router {
namespace {

constexpr char kTopic[] = "pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:meter_elec/ad:1";

// The envelope has to be created before its fields are set. A test that needs a message without
// one builds the bus::Message itself.
bus::Message Request(std::string service, std::string type, std::string topic = kTopic) {
  bus::Message m;
  m.topic = std::move(topic);
  m.payload = std::make_shared<bus::VexaMessage>();
  m.payload->service = std::move(service);
  m.payload->type = std::move(type);
  return m;
}

struct VoterCase {
  const char* name;
  std::shared_ptr<MessageVoter> voter;
  bool accepts_meter_get;  // "meter_elec" / "cmd.meter.get_report" on kTopic
};

class VoterTest : public ::testing::TestWithParam<VoterCase> {};

// Request() fills in kTopic by default, so one message serves the voters on service, type and
// topic alike.
TEST_P(VoterTest, VotesOnTheRequestAsItArrived) {
  EXPECT_EQ(GetParam().voter->Vote(Request("meter_elec", "cmd.meter.get_report")),
            GetParam().accepts_meter_get);
}

INSTANTIATE_TEST_SUITE_P(
    Voters, VoterTest,
    ::testing::Values(
        VoterCase{"ServiceEqual", ForService("meter_elec"), true},
        VoterCase{"ServiceIsPrefixOnly", ForService("meter_"), false},
        VoterCase{"ServiceLonger", ForService("meter_elec2"), false},
        VoterCase{"ServiceCaseMatters", ForService("Meter_elec"), false},
        VoterCase{"ServicePrefix", ForServicePrefix("meter_"), true},
        VoterCase{"ServicePrefixWhole", ForServicePrefix("meter_elec"), true},
        VoterCase{"ServicePrefixEmpty", ForServicePrefix(""), true},
        VoterCase{"ServicePrefixOther", ForServicePrefix("sensor_"), false},
        VoterCase{"ServicePrefixLongerThanService", ForServicePrefix("meter_elec_"), false},
        VoterCase{"TypeEqual", ForType("cmd.meter.get_report"), true},
        VoterCase{"TypeOther", ForType("cmd.meter.reset"), false},
        VoterCase{"TopicEqual", ForTopic(kTopic), true},
        VoterCase{"TopicIsNoPattern", ForTopic("pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/+/+"), false},
        VoterCase{"TopicOther", ForTopic("pt:j1/mt:cmd/rt:discovery"), false}),
    [](const auto& info) { return std::string(info.param.name); });

// Empty arguments are the telling case: a missing envelope must not pass for one whose fields are
// empty. The topic voter still accepts, since it does not look at the envelope.
TEST(VoterTest, EnvelopeVotersRefuseMessageWithoutEnvelope) {
  bus::Message m;
  m.topic = kTopic;
  EXPECT_FALSE(ForService("")->Vote(m));
  EXPECT_FALSE(ForServicePrefix("")->Vote(m));
  EXPECT_FALSE(ForType("")->Vote(m));
  EXPECT_TRUE(ForTopic(kTopic)->Vote(m));
}

// A voter that counts how often it was asked.
std::shared_ptr<MessageVoter> Counting(bool answer, int& calls) {
  // The counter is captured by reference and must outlive the voter. It is a plain int, which is
  // enough because the test votes from one thread.
  return std::make_shared<MessageVoterFn>([answer, &calls](const bus::Message&) {
    ++calls;
    return answer;
  });
}

TEST(RoutingTest, AcceptsOnlyWhenEveryVoterAccepts) {
  auto handler = NewMessageHandler(
      [](const bus::Message&) -> Result<std::optional<bus::VexaMessage>> { return std::nullopt; });
  auto request = Request("meter_elec", "cmd.meter.get_report");

  // With no voters there is nothing to refuse, so the routing is expected to accept.
  EXPECT_TRUE(NewRouting(handler).Vote(request));
  EXPECT_TRUE(
      NewRouting(handler, ForService("meter_elec"), ForType("cmd.meter.get_report")).Vote(request));
  EXPECT_FALSE(
      NewRouting(handler, ForService("meter_elec"), ForType("cmd.meter.reset")).Vote(request));
  EXPECT_FALSE(NewRouting(handler, ForService("sensor_temp"), ForType("cmd.meter.get_report"))
                   .Vote(request));
  // A null voter must count as a refusal; skipping it would let the route take messages it was
  // meant to filter.
  EXPECT_FALSE(
      NewRouting(handler, ForService("meter_elec"), std::shared_ptr<MessageVoter>()).Vote(request));
}

TEST(RoutingTest, StopsAskingAtFirstRefusal) {
  int first = 0, second = 0, third = 0;
  // The handler can be null because only the votes are looked at. The second voter refuses, so the
  // third counter has to stay at 0.
  auto routing =
      NewRouting(nullptr, Counting(true, first), Counting(false, second), Counting(true, third));
  EXPECT_FALSE(routing.Vote(Request("s", "t")));
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(third, 0);
}

TEST(RoutingTest, CombineKeepsListsAndRoutesInOrder) {
  std::vector<std::shared_ptr<MessageHandler>> handlers;
  for (int i = 0; i < 5; ++i) {
    handlers.push_back(
        NewMessageHandler([](const bus::Message&) -> Result<std::optional<bus::VexaMessage>> {
          return std::nullopt;
        }));
  }
  std::vector<Routing> a{NewRouting(handlers[0]), NewRouting(handlers[1])};
  // Stays empty to show that an empty list between two others adds nothing and leaves the order
  // alone: 2 + 0 + 3 gives 5 routings.
  std::vector<Routing> b;
  std::vector<Routing> c{NewRouting(handlers[2]), NewRouting(handlers[3]), NewRouting(handlers[4])};

  auto combined = Combine(a, b, c);
  // Stops the test on a wrong size, because the loop below uses the same index for `handlers`,
  // which has five entries.
  ASSERT_EQ(combined.size(), 5u);
  // Shared pointers compare by address, so each routing must hold the very handler it was made
  // with.
  for (std::size_t i = 0; i < combined.size(); ++i) EXPECT_EQ(combined[i].Handler(), handlers[i]);
  EXPECT_TRUE(Combine().empty());
}

}  // namespace
}  // namespace kelvo::router
