/*
 * Tests the adapter's routes, tasks and publisher through an MQTT broker: a client publishes
 * commands and reads back the events they cause. The broker is shared by a suite, while each test
 * gets its own transport, client, state directory and adapter. Events are read strictly in arrival
 * order, so a test must take each message before it can check a later one. Most tests therefore
 * create things first, which consumes the inclusion reports, and only then start the router or the
 * tasks.
 */
#include "adapter/routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/publisher.h"
#include "adapter/service.h"
#include "adapter/state.h"
#include "adapter/test_doubles.h"
#include "bus/transport.h"
#include "router/router.h"
#include "task/task.h"
#include "testutil/broker.h"
#include "testutil/log_capture.h"
#include "testutil/mqtt_client.h"
#include "testutil/temp_dir.h"

namespace kelvo::adapter {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using fakes::ServiceTopic;
using fakes::TestFactory;
using ::testing::ElementsAre;

// The transport subscribes to this topic and Send publishes on it; whether a command is for the
// adapter is then decided by its service and type.
constexpr char kCommandTopic[] = "pt:j1/mt:cmd/rt:ad/rn:kelvo/ad:1";
// Where messages of the adapter and its things are expected; messages of a service have a topic of
// their own.
constexpr char kEventTopic[] = "pt:j1/mt:evt/rt:ad/rn:kelvo/ad:1";
// An upper bound for a single wait, long enough for a slow machine. A wait ends as soon as its
// message or log entry arrives.
constexpr auto kWait = 10s;

// Keeps the topic beside the decoded message, because the tests check where a message was
// published as well as what it says.
struct Received {
  std::string topic;
  bus::VexaMessage message;

  // Parses the value alone, without the envelope. It may be an object, as in a node report, or an
  // array, as in the report of all nodes.
  json Value() const { return json::parse(message.GetRawObjectValue()); }
};

// Holds the broker, the connections and the adapter under test. The router and the task manager
// stay null until a test starts them.
class AdapterBrokerTest : public ::testing::Test {
 protected:
  // Runs once for each suite, and the derived error suite runs it again, so every suite gets a
  // broker of its own.
  static void SetUpTestSuite() {
    broker_ = new testutil::Broker();
    ASSERT_TRUE(broker_->Start());
  }
  static void TearDownTestSuite() {
    delete broker_;
    // Reset so that a later suite whose broker was never made fails the null check in SetUp
    // instead of using a deleted one.
    broker_ = nullptr;
  }

  void SetUp() override {
    // Stops the setup early if the suite has no broker; the lines below dereference the pointer.
    ASSERT_NE(broker_, nullptr);
    transport_ = bus::NewMqttTransport(broker_->Uri(), "adapter-test", "", "", true, 1, 1);
    ASSERT_TRUE(transport_->Start().has_value());
    ASSERT_TRUE(transport_->Subscribe(kCommandTopic).has_value());
    client_ = std::make_unique<testutil::TestMqttClient>(broker_->Uri());
    ASSERT_TRUE(client_->Connect());
    // Subscribed before the adapter exists, so that no event can be missed. The wildcard takes in
    // adapter and service topics alike.
    ASSERT_TRUE(client_->Subscribe("pt:j1/mt:evt/#"));
    MakeAdapter();
  }

  // Also runs when SetUp stopped halfway, hence the null checks. The tasks and the router stop
  // before the transport they use.
  void TearDown() override {
    if (manager_) (void)manager_->Stop();
    if (router_) (void)router_->Stop();
    client_.reset();
    if (transport_) (void)transport_->Stop();
  }

  // A new adapter over the state file, as after a restart of the service.
  void MakeAdapter() {
    // The directory outlives the adapter, so a second call in one test loads the things the first
    // adapter stored. It replaces the factory too, and with it any failures set on it.
    auto state = NewState(dir_.Path());
    ASSERT_TRUE(state.has_value()) << state.error().Text();
    factory_ = std::make_shared<TestFactory>();
    adapter_ = NewAdapter(transport_, factory_, *state, "kelvo", "1");
  }

  // Creates things at addresses 1, 2, ... and takes their inclusion reports.
  void CreateThings(std::initializer_list<const char*> ids) {
    for (const char* id : ids) {
      ASSERT_TRUE(adapter_->CreateThing({id, std::nullopt, ""}).has_value());
      // Taken here so that the next message a test reads is one it caused itself. A failed ASSERT
      // leaves only this helper, and the calling test continues.
      auto report = Next();
      ASSERT_TRUE(report.has_value());
      ASSERT_EQ(report->message.type, "evt.thing.inclusion_report");
    }
  }

  // The routes capture the adapter of this moment: a MakeAdapter afterwards would leave the router
  // working on the old one.
  void StartRouter() {
    router_ = router::NewRouter(transport_, "main_router", RouteAdapter(adapter_));
    // One worker: commands are handled in the order they were sent.
    router_->WithOptions(router::WithConcurrency(1));
    ASSERT_TRUE(router_->Start().has_value());
  }

  // Returns the message as sent, so that a test can compare its uid with the correlation id of the
  // answer.
  bus::VexaMessage Send(bus::VexaMessage request) {
    request.source = "hub";
    EXPECT_TRUE(client_->Publish(kCommandTopic, request.SerializeToJson().value()));
    return request;
  }
  bus::VexaMessage SendString(std::string type, std::string value, std::string service = "kelvo") {
    return Send(bus::NewStringMessage(std::move(type), std::move(service), std::move(value)));
  }

  // Gives nullopt both on a timeout and on an undecodable payload; the latter also records a test
  // failure showing the payload.
  std::optional<Received> Next() {
    auto got = client_->WaitMessage(kWait);
    if (!got) return std::nullopt;
    auto decoded = bus::NewMessageFromBytes(got->payload);
    EXPECT_NE(decoded.message, nullptr) << got->payload;
    if (!decoded.message) return std::nullopt;
    return Received{got->topic, *decoded.message};
  }

  // The types of the next `n` messages.
  std::vector<std::string> NextTypes(int n) {
    std::vector<std::string> types;
    for (int i = 0; i < n; ++i) {
      auto m = Next();
      types.push_back(m ? m->message.type : "<none>");
    }
    return types;
  }

  // Publishes a marker on the adapter's event topic and expects it as the
  // next message: whatever was published before it would arrive first.
  void ExpectNothingBeforeMarker() {
    // Sent through the adapter's own transport, so it queues behind earlier events. This shows
    // that nothing was published without waiting for a timeout.
    bus::Address topic;
    topic.msg_type = "evt";
    topic.resource_type = "ad";
    topic.resource_name = "kelvo";
    topic.resource_address = "1";
    ASSERT_TRUE(
        transport_->Publish(topic, bus::NewNullMessage("evt.test.marker", "kelvo")).has_value());
    auto marker = Next();
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->message.type, "evt.test.marker");
  }

  static testutil::Broker* broker_;
  testutil::TempDir dir_;
  std::shared_ptr<bus::MqttTransport> transport_;
  std::unique_ptr<testutil::TestMqttClient> client_;
  std::shared_ptr<TestFactory> factory_;
  std::shared_ptr<Adapter> adapter_;
  std::shared_ptr<router::Router> router_;
  std::unique_ptr<task::Manager> manager_;
};

testutil::Broker* AdapterBrokerTest::broker_ = nullptr;

// Covers both the topic and the service name that the publisher fills in for adapter, thing and
// service messages.
TEST_F(AdapterBrokerTest, PublisherPutsEachMessageOnItsTopic) {
  CreateThings({"A"});
  auto publisher = NewPublisher(transport_, "kelvo", "1");
  // The service "other" is replaced by the adapter's name: the row below expects "kelvo". The
  // empty names of the next two messages are filled in likewise.
  ASSERT_TRUE(publisher->PublishAdapterMessage(bus::NewStringMessage("evt.a.report", "other", "a"))
                  .has_value());
  ASSERT_TRUE(publisher
                  ->PublishThingMessage(*adapter_->ThingByAddress("1"),
                                        bus::NewStringMessage("evt.b.report", "", "b"))
                  .has_value());
  auto meter = adapter_->ServiceByTopic(ServiceTopic("meter_elec", "1"));
  ASSERT_NE(meter, nullptr);
  ASSERT_TRUE(meter->SendMessage(bus::NewStringMessage("evt.c.report", "", "c")).has_value());

  struct Want {
    const char* topic;
    const char* type;
    const char* service;
  };
  // Rows stand in publishing order, since each is compared with the next message to arrive.
  for (const Want& want :
       {Want{kEventTopic, "evt.a.report", "kelvo"}, Want{kEventTopic, "evt.b.report", "kelvo"},
        Want{"pt:j1/mt:evt/rt:dev/rn:kelvo/ad:1/sv:meter_elec/ad:1", "evt.c.report",
             "meter_elec"}}) {
    auto got = Next();
    ASSERT_TRUE(got.has_value()) << want.type;
    EXPECT_EQ(got->topic, want.topic);
    EXPECT_EQ(got->message.type, want.type);
    EXPECT_EQ(got->message.service, want.service);
  }

  // An address that cannot be parsed as a topic must make the send fail with an error that quotes
  // it.
  records::Service bad;
  bad.name = "broken";
  bad.address = "bad/topic";
  auto st = NewService(publisher, bad)->SendMessage(bus::NewStringMessage("evt.d", "", "d"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "adapter: failed to parse a service topic bad/topic: Incorrectly formatted address");
}

TEST_F(AdapterBrokerTest, ResetDestroysEveryThingThenReplies) {
  CreateThings({"A", "B"});
  StartRouter();
  auto request = Send(bus::NewNullMessage("cmd.network.reset", "kelvo"));

  // Collected and compared without order, because the test does not fix which of the two things is
  // removed first.
  std::vector<std::string> excluded;
  for (int i = 0; i < 2; ++i) {
    auto got = Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->topic, kEventTopic);
    EXPECT_EQ(got->message.type, "evt.thing.exclusion_report");
    EXPECT_EQ(got->message.service, "kelvo");
    excluded.push_back(got->Value()["address"]);
  }
  EXPECT_THAT(excluded, ::testing::UnorderedElementsAre("1", "2"));

  // Read after exactly two exclusion reports, which proves that the reply comes last.
  auto reply = Next();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->topic, kEventTopic);
  EXPECT_EQ(reply->message.type, "evt.network.reset_done");
  EXPECT_EQ(reply->message.service, "kelvo");
  EXPECT_EQ(reply->message.value_type, "null");
  EXPECT_EQ(reply->message.correlation_id, request.uid);

  EXPECT_TRUE(adapter_->Things().empty());
  // The stored state must be emptied too, or a restarted adapter would bring the things back.
  EXPECT_EQ(json::parse(dir_.ReadFile("data/adapter.json"))["things"], json::object());
}

// With things at 1 and 2, deleting "2" must drop its live object and its stored address, and leave
// 1 alone.
TEST_F(AdapterBrokerTest, DeleteRemovesTheThingAtTheGivenAddress) {
  CreateThings({"A", "B"});
  StartRouter();
  Send(bus::NewMessage("cmd.thing.delete", "kelvo", "str_map", bus::StrMap{{"address", "2"}}));

  auto got = Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->message.type, "evt.thing.exclusion_report");
  EXPECT_EQ(got->Value(), json({{"address", "2"}}));
  EXPECT_EQ(adapter_->ThingByAddress("2"), nullptr);
  EXPECT_EQ(adapter_->ExchangeAddress("2"), std::nullopt);
  EXPECT_NE(adapter_->ThingByAddress("1"), nullptr);
}

TEST_F(AdapterBrokerTest, CommandsForOneThingPublishItsReportsAndNoReply) {
  CreateThings({"A"});
  StartRouter();
  SendString("cmd.thing.get_inclusion_report", "1");
  SendString("cmd.network.get_node", "1");
  SendString("cmd.ping.send", "1");
  // Right type, other service: not for the adapter.
  SendString("cmd.network.get_node", "1", "other");
  // If this were wrongly accepted, thing 1 would be destroyed and an exclusion report would turn
  // up in the sequence below.
  Send(bus::NewNullMessage("cmd.network.reset", "other"));
  // Sent last as a barrier: its report coming right after the ping report shows that the two
  // commands for "other" published nothing.
  Send(bus::NewNullMessage("cmd.network.get_all_nodes", "kelvo"));

  auto inclusion = Next();
  ASSERT_TRUE(inclusion.has_value());
  EXPECT_EQ(inclusion->message.type, "evt.thing.inclusion_report");
  EXPECT_EQ(inclusion->Value()["address"], "1");
  auto node = Next();
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->message.type, "evt.network.node_report");
  EXPECT_EQ(node->Value().size(), 10u);
  auto ping = Next();
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->message.type, "evt.ping.report");
  EXPECT_EQ(ping->Value()["status"], "SUCCESS");
  auto all = Next();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->message.type, "evt.network.all_nodes_report");
  ASSERT_TRUE(all->Value().is_array());
  EXPECT_EQ(all->Value().size(), 1u);
  EXPECT_NE(adapter_->ThingByAddress("1"), nullptr);
  EXPECT_EQ(client_->Pending(), 0u);
}

// One failing command with the complete error text expected, causes included.
struct ErrorCase {
  // Becomes the suffix of the test name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  bus::VexaMessage request;
  const char* error;
};

class AdapterCommandErrorTest : public AdapterBrokerTest,
                                public ::testing::WithParamInterface<ErrorCase> {};

// Each case runs against a fresh adapter with one thing at address 1. The answer must carry the
// request's uid and the exact error text, and the thing must survive.
TEST_P(AdapterCommandErrorTest, FailureIsAnsweredWithAnErrorReport) {
  CreateThings({"A"});
  StartRouter();
  auto request = Send(GetParam().request);
  auto got = Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->topic, kEventTopic);
  EXPECT_EQ(got->message.type, "evt.error.report");
  EXPECT_EQ(got->message.correlation_id, request.uid);
  ASSERT_TRUE(got->message.properties.has_value());
  EXPECT_EQ(got->message.properties->at("msg"), GetParam().error);
  EXPECT_NE(adapter_->ThingByAddress("1"), nullptr);
}

// The first two rows send a value of the wrong type: an int where a string is read, and a string
// where a map is read. The last two are well formed but name address 9, where no thing exists.
INSTANTIATE_TEST_SUITE_P(
    Commands, AdapterCommandErrorTest,
    ::testing::Values(
        ErrorCase{"InclusionReportWithNumber",
                  bus::NewMessage("cmd.thing.get_inclusion_report", "kelvo", "int", int64_t{1}),
                  "adapter: provided address has an incorrect format: wrong value type. expected "
                  "string, got 1"},
        ErrorCase{"DeleteWithString", bus::NewStringMessage("cmd.thing.delete", "kelvo", "1"),
                  "adapter: provided address has an incorrect format: wrong value type. expected "
                  "map[string]string, got 1"},
        ErrorCase{"NodeOfUnknownThing", bus::NewStringMessage("cmd.network.get_node", "kelvo", "9"),
                  "adapter: thing not found under the provided address: 9"},
        ErrorCase{"PingOfUnknownThing", bus::NewStringMessage("cmd.ping.send", "kelvo", "9"),
                  "adapter: thing not found under the provided address: 9"}),
    [](const auto& info) { return std::string(info.param.name); });

// Restarts the adapter over stored things 1 and 2, makes thing 2 fail, and checks that nothing is
// reported until the failure is lifted.
TEST_F(AdapterBrokerTest, ConnectivityIsReportedOnlyOnceThingsAreInitialized) {
  CreateThings({"A", "B"});
  MakeAdapter();
  // Makes initialization fail as a whole, although thing 1 could be created.
  factory_->FailFor({"2"});
  // A thing created before initialization is live at once, but its node
  // report still waits for the initialization.
  CreateThings({"C"});
  // Installed before the tasks start, so that the first failures are captured as well.
  testutil::LogCapture logs;
  manager_ = task::NewManager(TaskAdapter(adapter_, 10ms));
  ASSERT_TRUE(manager_->Start().has_value());

  // Several runs of both tasks go by while initialization fails.
  ASSERT_TRUE(logs.WaitForCount("adapter: failed to initialize things", 3, kWait));
  bool error_field = false;
  for (const auto& entry : logs.Entries()) {
    for (const auto& field : entry.fields) {
      if (field.key == "error" &&
          field.value ==
              "adapter: failed to create thing with address 2: factory: cannot make the thing") {
        error_field = true;
      }
    }
  }
  EXPECT_TRUE(error_field);
  // Thing 3 is already live, so a reporting task that ignored the initialization would have
  // published its node report by now.
  ExpectNothingBeforeMarker();

  // Once initialized, the next run reports every thing.
  factory_->FailFor({});
  std::vector<std::string> addresses;
  for (int i = 0; i < 3; ++i) {
    auto node = Next();
    ASSERT_TRUE(node.has_value());
    EXPECT_EQ(node->topic, kEventTopic);
    EXPECT_EQ(node->message.type, "evt.network.node_report");
    addresses.push_back(node->Value()["address"]);
  }
  // One report for each thing, in address order, including thing 3, which was created before the
  // initialization succeeded.
  EXPECT_THAT(addresses, ElementsAre("1", "2", "3"));
  EXPECT_TRUE(adapter_->IsInitialized());

  // Unchanged reports are not repeated within the hour, however many runs
  // go by.
  auto connector = factory_->Connector("3");
  ASSERT_NE(connector, nullptr);
  // Waiting for five more queries of the connector proves that the task kept running, so the
  // silence checked next comes from skipped reports and not from a stopped task.
  const size_t runs = connector->asked.Count();
  ASSERT_TRUE(connector->asked.WaitCount(runs + 5, kWait));
  ExpectNothingBeforeMarker();
}

}  // namespace
}  // namespace kelvo::adapter
