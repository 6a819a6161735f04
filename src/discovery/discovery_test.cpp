/*
 * Tests discovery from the inside out: the exact JSON of a resource, the route's vote, its handler
 * called directly, and the whole route behind a router on a bus. Request builds an incoming
 * message by hand for the vote and handler tests, while the bus test sends real ones and reads the
 * reports back. The handler tests change the shared resource between or during requests, since its
 * JSON is cached and must follow each change.
 */
#include "discovery/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "router/router.h"
#include "testutil/bus_test.h"

namespace kelvo::discovery {
namespace {

using namespace std::chrono_literals;

// The discovery topic with mt:evt in place of mt:cmd, where the reports are expected.
constexpr char kEventTopic[] = "pt:j1/mt:evt/rt:discovery";

// A topic that does not parse is recorded as a failure, but the message is still returned, with
// its address left at the default. The ASSERT macros cannot be used here because the function
// returns a value.
bus::Message Request(const std::string& topic, std::string type) {
  bus::Message m;
  m.topic = topic;
  auto addr = bus::NewAddressFromString(topic);
  EXPECT_TRUE(addr.has_value()) << topic;
  if (addr) m.addr = *addr;
  m.payload = std::make_shared<bus::VexaMessage>(bus::NewNullMessage(std::move(type), "system"));
  return m;
}

// Sets every member that can be set, so one that is left out of the JSON shows up against the
// expected text.
Resource FullResource() {
  Resource r;
  r.resource_name = "kelvo";
  r.resource_type = "ad";
  r.resource_full_name = "Kelvo water heaters";
  r.description = "Heaters <&> more";
  r.author = "dev@example.com";
  r.version = "1.2.3";
  r.package_name = "kelvo";
  r.state = "running";
  r.adapter_info.fw_version = "all";
  r.adapter_info.technology = "kelvo";
  // The keys are given out of order on purpose of the check: the expected JSON has "cloud" before
  // "serial", as the map sorts them.
  r.adapter_info.hw_dependency = StringMap{{"serial", "no"}, {"cloud", "yes"}};
  r.adapter_info.network_management_type = "inclusion_exclusion";
  r.config_required = true;
  r.configs = StringMap{{"b", "2"}, {"a", "1"}};
  // Set but empty, so {} is expected, where the Unset case expects null.
  r.props = StringMap{};
  r.doc_url = "https://example.com/doc";
  r.is_instance_configurable = true;
  r.instance_id = "1";
  return r;
}

// The name becomes the end of the test's name, so it must be unique in its suite and hold only
// letters, digits and underscores.
struct JsonCase {
  const char* name;
  Resource resource;
  const char* json;
};

class ResourceJsonTest : public ::testing::TestWithParam<JsonCase> {};

TEST_P(ResourceJsonTest, WritesEveryMemberInOrder) {
  auto json = GetParam().resource.SerializeToJson();
  ASSERT_TRUE(json.has_value()) << json.error().Text();
  EXPECT_EQ(*json, GetParam().json);
}

INSTANTIATE_TEST_SUITE_P(
    Resources, ResourceJsonTest,
    ::testing::Values(
        JsonCase{"Unset", Resource{},
                 R"({"resource_name":"","resource_type":"","resource_full_name":"",)"
                 R"("description":"","author":"","version":"","package_name":"","state":"",)"
                 R"("app_info":{},"adapter_info":{"fw_version":"","technology":"",)"
                 R"("hw_dependency":null,"network_management_type":""},)"
                 R"("config_required":false,"configs":null,"props":null,"doc_url":"",)"
                 R"("is_instance_configurable":false,"instance_id":""})"},
        JsonCase{"Filled", FullResource(),
                 R"({"resource_name":"kelvo","resource_type":"ad",)"
                 R"("resource_full_name":"Kelvo water heaters",)"
                 R"("description":"Heaters \u003c\u0026\u003e more","author":"dev@example.com",)"
                 R"("version":"1.2.3","package_name":"kelvo","state":"running","app_info":{},)"
                 R"("adapter_info":{"fw_version":"all","technology":"kelvo",)"
                 R"("hw_dependency":{"cloud":"yes","serial":"no"},)"
                 R"("network_management_type":"inclusion_exclusion"},)"
                 R"("config_required":true,"configs":{"a":"1","b":"2"},"props":{},)"
                 R"("doc_url":"https://example.com/doc","is_instance_configurable":true,)"
                 R"("instance_id":"1"})"}),
    [](const auto& info) { return std::string(info.param.name); });

struct VoteCase {
  const char* name;
  const char* topic;
  const char* type;
  bool accepted;
};

class DiscoveryRouteVoteTest : public ::testing::TestWithParam<VoteCase> {};

// Only the vote is asked for; no handler runs.
TEST_P(DiscoveryRouteVoteTest, TakesOnlyTheRequestOnTheDiscoveryTopic) {
  auto route = Route(NewSharedResource());
  EXPECT_EQ(route.Vote(Request(GetParam().topic, GetParam().type)), GetParam().accepted);
}

// Each refused case differs from the accepted one in the topic alone or in the type alone, so a
// route that checked just one of the two would fail here.
INSTANTIATE_TEST_SUITE_P(
    Votes, DiscoveryRouteVoteTest,
    ::testing::Values(
        VoteCase{"Request", "pt:j1/mt:cmd/rt:discovery", "cmd.discovery.request", true},
        VoteCase{"OtherType", "pt:j1/mt:cmd/rt:discovery", "cmd.discovery.get", false},
        VoteCase{"OtherTopic", "pt:j1/mt:cmd/rt:app/rn:kelvo/ad:1", "cmd.discovery.request", false},
        VoteCase{"EventTopic", "pt:j1/mt:evt/rt:discovery", "cmd.discovery.request", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Goes through one route and one request three times, so the changes to the resource are what
// makes the answers differ. The handler is called directly, without a vote.
TEST(DiscoveryRouteTest, AnswersWithTheResourceAsItIsAtEachRequest) {
  auto resource = NewSharedResource(FullResource());
  auto route = Route(resource);
  auto request = Request(std::string(kDiscoveryTopic), "cmd.discovery.request");

  auto first = route.Handler()->Handle(request);
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(first->payload, nullptr);
  const auto& m = *first->payload;
  // The handler returns just a message; the address comes with the reply, and for a request on the
  // cmd topic it is the evt one.
  EXPECT_EQ(first->addr.Serialize(), kEventTopic);
  EXPECT_EQ(m.type, "evt.discovery.report");
  EXPECT_EQ(m.service, "system");
  EXPECT_EQ(m.value_type, "object");
  EXPECT_EQ(m.correlation_id, request.payload->uid);
  // The expected text comes from a separate Resource, which has no cache, so it does not depend on
  // the text that the shared one keeps.
  EXPECT_EQ(std::get<bus::RawJson>(m.value).text, FullResource().SerializeToJson().value());

  // The first answer has left its JSON cached with the state "running", so the next check fails if
  // Update does not drop it.
  resource->Update([](Resource& r) {
    r.state = "stopping";
    r.props = StringMap{{"k", "v"}};
  });
  auto second = route.Handler()->Handle(request);
  ASSERT_TRUE(second.has_value());
  auto value = nlohmann::json::parse(std::get<bus::RawJson>(second->payload->value).text);
  EXPECT_EQ(value["state"], "stopping");
  EXPECT_EQ(value["props"], nlohmann::json({{"k", "v"}}));
  EXPECT_EQ(resource->Get().state, "stopping");

  // A replaced resource is answered too, not the answer given before.
  Resource replaced = FullResource();
  replaced.version = "9.9.9";
  // Passed as a copy, because the same record is serialized below for the expected text. It starts
  // from FullResource, so the state and props set by the update must be gone as well.
  resource->Set(replaced);
  auto third = route.Handler()->Handle(request);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(std::get<bus::RawJson>(third->payload->value).text, replaced.SerializeToJson().value());
}

// Replaces the resource 300 times in one thread while another asks for it 300 times. Each
// replacement carries its number in three members, so a mixed answer gives itself away: version
// "7" beside description "build 6" counts as torn.
TEST(DiscoveryRouteTest, AnswerNeverShowsAHalfMadeChange) {
  auto resource = NewSharedResource();
  auto route = Route(resource);
  auto request = Request(std::string(kDiscoveryTopic), "cmd.discovery.request");
  constexpr int kChanges = 300;

  std::thread writer([&] {
    for (int i = 1; i <= kChanges; ++i) {
      Resource r;
      r.version = std::to_string(i);
      r.description = "build " + std::to_string(i);
      r.configs = StringMap{{"build", std::to_string(i)}};
      resource->Set(std::move(r));
    }
  });
  // Only this thread touches the counter, so a plain int is enough. Mismatches are counted and
  // checked after the join, so the loop runs on when one is found.
  int torn = 0;
  for (int i = 0; i < kChanges; ++i) {
    auto reply = route.Handler()->Handle(request);
    ASSERT_TRUE(reply.has_value());
    auto value = nlohmann::json::parse(std::get<bus::RawJson>(reply->payload->value).text);
    std::string version = value["version"];
    if (version.empty()) continue;  // before the first change
    if (value["description"] != "build " + version || value["configs"]["build"] != version) {
      ++torn;
    }
  }
  // The writer uses the resource by reference, so it has to end before the test's locals go away.
  writer.join();
  EXPECT_EQ(torn, 0);
}

class DiscoveryBrokerTest : public testutil::BusTest {
 protected:
  void SetUp() override {
    // The second command topic is listed because the test also sends a request there. The last
    // argument is the name that the reports must carry as their source.
    StartBus("discovery-test", {std::string(kDiscoveryTopic), kOtherTopic}, {"pt:j1/mt:evt/#"},
             "kelvo");
  }

  // Hides the base class's Send, hence the qualified call. The returned message holds the uid that
  // a report's correlation id is compared with.
  bus::VexaMessage Send(const std::string& topic, std::string type) {
    return BusTest::Send(topic, bus::NewNullMessage(std::move(type), "system"));
  }

  static constexpr char kOtherTopic[] = "pt:j1/mt:cmd/rt:app/rn:kelvo/ad:1";
};

// Sends four messages of which the first and the last deserve a report. The last one is a marker:
// its report coming second shows that the two messages in between got none, without waiting for a
// time to run out.
TEST_F(DiscoveryBrokerTest, RequestGetsExactlyOneReportAndOthersNone) {
  Resource r;
  r.resource_name = "kelvo";
  r.resource_type = "ad";
  // A fatal failure inside StartRouter would only leave that function; the macro ends the test as
  // well.
  ASSERT_NO_FATAL_FAILURE(StartRouter({Route(NewSharedResource(r))}));

  auto request = Send(std::string(kDiscoveryTopic), "cmd.discovery.request");
  Send(std::string(kDiscoveryTopic), "cmd.discovery.get");
  Send(kOtherTopic, "cmd.discovery.request");
  auto marker = Send(std::string(kDiscoveryTopic), "cmd.discovery.request");

  // The order matters: a report for one of the two middle messages would turn up in place of the
  // marker's, with another correlation id.
  for (const auto* want : {&request, &marker}) {
    auto got = Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->topic, kEventTopic);
    EXPECT_EQ(got->message.type, "evt.discovery.report");
    EXPECT_EQ(got->message.service, "system");
    EXPECT_EQ(got->message.source, "kelvo");
    EXPECT_EQ(got->message.correlation_id, want->uid);
    auto value = nlohmann::json::parse(got->message.GetRawObjectValue());
    // Counts the top-level members of Resource, with adapter_info as one, so the number has to
    // follow when a member is added or removed.
    EXPECT_EQ(value.size(), 16u);
    EXPECT_EQ(value["resource_name"], "kelvo");
    EXPECT_EQ(value["app_info"], nlohmann::json::object());
    EXPECT_TRUE(value["configs"].is_null());
    EXPECT_TRUE(value["props"].is_null());
    EXPECT_TRUE(value["adapter_info"]["hw_dependency"].is_null());
  }
  // With both reports taken, anything left over would be an extra answer.
  EXPECT_EQ(client_->Pending(), 0u);
}

}  // namespace
}  // namespace kelvo::discovery
