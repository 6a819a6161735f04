#include "bus/transport.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/compressor.h"
#include "testutil/broker.h"
#include "testutil/https_server.h"
#include "testutil/log_capture.h"
#include "testutil/mqtt_client.h"
#include "testutil/recorder.h"
#include "testutil/threads.h"

namespace kelvo::bus {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testutil::Broker;
using testutil::LogCapture;
using testutil::TestMqttClient;

#define ASSERT_OK(expr)                             \
  do {                                              \
    auto status_ = (expr);                          \
    ASSERT_TRUE(status_) << status_.error().Text(); \
  } while (false)

constexpr auto kWait = 15s;

const std::string kModeSetJson =
    R"({"type":"cmd.mode.set","serv":"water_heater","val_t":"string","val":"eco",)"
    R"("tags":null,"props":{"unit":"C"},"ver":"1","corid":"","ctime":"2024-01-02T03:04:05Z",)"
    R"("uid":"11111111-2222-4333-8444-555555555555"})";

TransportSettings FastSettings() {
  TransportSettings s;
  s.start_fail_retry_count = 4;
  s.retry_unit = 10ms;
  s.receive_ch_timeout = 100ms;
  s.subscribe_timeout = 5s;
  s.min_reconnect_interval = 1s;
  s.max_reconnect_interval = 1s;
  s.connect_timeout = 5s;
  s.max_read_pause = 500ms;
  return s;
}

std::string TestClientId() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("kelvo-") + info->name() + "-" + std::to_string(getpid());
}

// The messages among `messages` that start with `prefix`, in order.
std::vector<std::string> WithPrefix(const std::vector<std::string>& messages,
                                    std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m.starts_with(prefix)) out.push_back(m);
  }
  return out;
}

class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(broker_.Start()); }

  std::shared_ptr<MqttTransport> MakeTransport(TransportSettings settings = FastSettings(),
                                               int sub_qos = 1, int pub_qos = 1) {
    return NewMqttTransport(broker_.Uri(), TestClientId(), "", "", true, sub_qos, pub_qos,
                            settings);
  }

  std::shared_ptr<MqttTransport> StartedTransport(TransportSettings settings = FastSettings(),
                                                  int sub_qos = 1) {
    auto transport = MakeTransport(settings, sub_qos);
    auto started = transport->Start();
    EXPECT_TRUE(started) << started.error().Text();
    return transport;
  }

  std::unique_ptr<TestMqttClient> Peer() {
    auto peer = std::make_unique<TestMqttClient>(broker_.Uri());
    EXPECT_TRUE(peer->Connect());
    return peer;
  }

  LogCapture logs_;
  Broker broker_;
};

// `top -H` and a crash dump tell the connection's threads apart.
TEST_F(TransportTest, TheNetworkThreadsAreNamed) {
  auto transport = StartedTransport();
  EXPECT_THAT(testutil::ThreadNamesOnceIncluding({"bus-net0", "bus-net1"}),
              ::testing::IsSupersetOf({"bus-net0", "bus-net1"}));
}

TEST_F(TransportTest, DeliversEachMessageToEveryRegisteredQueue) {
  auto transport = StartedTransport();
  const std::string topic = "pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:2";
  const std::string marker = "pt:j1/mt:cmd/no-colon";
  ASSERT_OK(transport->Subscribe(topic));
  ASSERT_OK(transport->Subscribe(marker));
  auto peer = Peer();

  // Nobody listens yet: the message is read and goes nowhere. Deliveries
  // happen in order, so once the unreadable marker after it has been
  // reported, the message's delivery is over.
  ASSERT_TRUE(peer->Publish(topic, kModeSetJson));
  ASSERT_TRUE(peer->Publish(marker, kModeSetJson));
  ASSERT_TRUE(logs_.WaitForText("<MqttAd> Error processing address :", kWait));
  EXPECT_EQ(logs_.Count("<MqttAd> New msg from TOPIC: " + topic), 1);

  auto first = std::make_shared<MessageCh>(10);
  auto second = std::make_shared<MessageCh>(10);
  transport->RegisterChannel("first", first);
  transport->RegisterChannel("second", second);
  ASSERT_TRUE(peer->Publish(topic, kModeSetJson));
  auto a = first->PopFor(kWait);
  auto b = second->PopFor(kWait);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->topic, topic);
  EXPECT_EQ(a->addr.payload_type, "j1");
  EXPECT_EQ(a->addr.resource_address, "1");
  EXPECT_EQ(a->addr.service_name, "water_heater");
  EXPECT_EQ(a->addr.service_address, "2");
  EXPECT_TRUE(a->raw_payload.empty());
  ASSERT_NE(a->payload, nullptr);
  EXPECT_EQ(a->payload->type, "cmd.mode.set");
  EXPECT_EQ(a->payload->value, Value(std::string("eco")));
  EXPECT_EQ(a->payload->uid, "11111111-2222-4333-8444-555555555555");
  // Every consumer shares the one decoded envelope.
  EXPECT_EQ(a->payload.get(), b->payload.get());
  EXPECT_EQ(b->addr, a->addr);

  // An unregistered queue gets nothing more. Deliveries happen one at a
  // time, so once the third message has arrived the second is done.
  transport->UnregisterChannel("second");
  transport->UnregisterChannel("never registered");
  ASSERT_TRUE(peer->Publish(topic, kModeSetJson));
  ASSERT_TRUE(peer->Publish(topic, kModeSetJson));
  EXPECT_TRUE(first->PopFor(kWait));
  EXPECT_TRUE(first->PopFor(kWait));
  EXPECT_EQ(second->Size(), 0u);
}

TEST_F(TransportTest, HandsOnWhateverThePayloadGives) {
  MsgCompressor compressor;
  auto compressed = compressor.CompressBinMsg(
      R"({"type":"evt.mode.report","serv":"water_heater","val_t":"string","val":"boost"})");
  ASSERT_TRUE(compressed);
  const std::string binary("\x00\x01\xff binary", 10);

  struct Case {
    const char* name;
    std::string topic;
    std::string payload;
    std::function<void(const Message&)> check;
    const char* log_line;  // expected log line, or nullptr
  };
  const std::vector<Case> cases = {
      {"compressed envelope", "pt:j1c1/mt:evt/rt:app/rn:a/ad:1", *compressed,
       [](const Message& m) {
         ASSERT_NE(m.payload, nullptr);
         EXPECT_EQ(m.payload->type, "evt.mode.report");
         EXPECT_EQ(m.payload->value, Value(std::string("boost")));
         EXPECT_TRUE(m.raw_payload.empty());
       },
       nullptr},
      {"compressed garbage", "pt:j1c1/mt:evt/rt:app/rn:b/ad:1", "not gzip",
       [](const Message& m) {
         EXPECT_EQ(m.payload, nullptr);
         EXPECT_TRUE(m.raw_payload.empty());
       },
       "Decompression error 1 .Err:"},
      {"not an envelope", "pt:j1/mt:evt/rt:app/rn:c/ad:1", "this is not JSON",
       [](const Message& m) {
         ASSERT_NE(m.payload, nullptr);
         EXPECT_EQ(m.payload->type, "");
         EXPECT_EQ(m.payload->service, "");
         EXPECT_EQ(m.payload->value_type, "");
         EXPECT_EQ(m.payload->uid, "");
       },
       nullptr},
      {"props not decodable", "pt:j1/mt:evt/rt:app/rn:d/ad:1",
       R"({"type":"evt.x","serv":"s","val_t":"null","props":{"a":1}})",
       [](const Message& m) {
         EXPECT_EQ(m.payload, nullptr);
         EXPECT_EQ(m.addr.resource_name, "d");
       },
       nullptr},
      {"other payload type", "pt:raw/mt:evt/rt:app/rn:e/ad:1", binary,
       [&](const Message& m) {
         EXPECT_EQ(m.payload, nullptr);
         EXPECT_EQ(m.raw_payload, binary);
       },
       "<MqttAd> Unknown binary payload :raw"},
      {"no payload type", "mt:evt/rt:app/rn:f/ad:1", "{}",
       [](const Message& m) {
         EXPECT_EQ(m.payload, nullptr);
         EXPECT_EQ(m.raw_payload, "{}");
       },
       "<MqttAd> Unknown binary payload :"},
  };

  auto transport = StartedTransport();
  auto queue = std::make_shared<MessageCh>(10);
  transport->RegisterChannel("q", queue);
  ASSERT_OK(transport->Subscribe("#"));
  auto peer = Peer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    ASSERT_TRUE(peer->Publish(c.topic, c.payload));
    auto msg = queue->PopFor(kWait);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->topic, c.topic);
    c.check(*msg);
    if (c.log_line != nullptr) {
      EXPECT_TRUE(logs_.Contains(c.log_line));
    }
  }
}

TEST_F(TransportTest, DropsMessagesWithUnreadableTopics) {
  auto transport = StartedTransport();
  auto queue = std::make_shared<MessageCh>(10);
  transport->RegisterChannel("q", queue);
  ASSERT_OK(transport->Subscribe("#"));
  auto peer = Peer();
  ASSERT_TRUE(peer->Publish("pt:j1/mt:cmd/no-colon", kModeSetJson));
  ASSERT_TRUE(peer->Publish("pt:j1/mt:cmd/rt:app/rn:ok/ad:1", kModeSetJson));
  auto msg = queue->PopFor(kWait);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->topic, "pt:j1/mt:cmd/rt:app/rn:ok/ad:1");
  EXPECT_EQ(logs_.CountExact("<MqttAd> Error processing address :Incorrectly formatted address"),
            1);
}

TEST_F(TransportTest, QueueThatIsNotReadCostsOneWaitPerMessage) {
  auto settings = FastSettings();
  settings.receive_ch_timeout = 100ms;
  auto transport = StartedTransport(settings);
  auto unread = std::make_shared<MessageCh>(2);
  auto read = std::make_shared<MessageCh>(100);
  auto closed = std::make_shared<MessageCh>(1);
  closed->Close();
  transport->RegisterChannel("unread", unread);
  transport->RegisterChannel("read", read);
  transport->RegisterChannel("closed", closed);
  const std::string topic = "pt:j1/mt:evt/rt:app/rn:slow/ad:1";
  ASSERT_OK(transport->Subscribe(topic));
  auto peer = Peer();

  constexpr int kMessages = 5;
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(peer->Publish(topic, kModeSetJson));
  for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(read->PopFor(kWait)) << "message " << i;
  // Each message after the first two waits once for the full queue.
  ASSERT_TRUE(logs_.WaitForCount("<MqttAd> Channel is not read for ", kMessages - 2, kWait));
  auto elapsed = std::chrono::steady_clock::now() - begin;

  EXPECT_EQ(unread->Size(), 2u);
  // Only the full queue is reported, once per message it missed.
  EXPECT_EQ(logs_.CountExact("<MqttAd> Channel is not read for 0.1"), kMessages - 2);
  EXPECT_EQ(logs_.Count("<MqttAd> Channel is not read for "), kMessages - 2);
  EXPECT_GE(elapsed, (kMessages - 2) * settings.receive_ch_timeout);
}

TEST_F(TransportTest, RepliesAreCompressedWhenTheResponseTopicAsksForIt) {
  auto transport = StartedTransport();
  transport->SetDefaultSource("kelvo");
  auto peer = Peer();
  ASSERT_TRUE(peer->Subscribe("#"));
  MsgCompressor compressor;

  struct Case {
    const char* name;
    std::string resp_to;
    bool compressed;
  };
  const std::vector<Case> cases = {
      {"j1c1 response topic", "pt:j1c1/mt:rsp/rt:app/rn:tester/ad:1", true},
      {"j1 response topic", "pt:j1/mt:rsp/rt:app/rn:tester/ad:1", false},
      {"unreadable response topic", "replies/no-colon", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VexaMessage request = NewStringMessage("cmd.mode.get_report", "water_heater", "");
    request.response_to_topic = c.resp_to;
    VexaMessage response = NewStringMessage("evt.mode.report", "water_heater", "eco", std::nullopt,
                                            std::nullopt, &request);
    ASSERT_OK(transport->RespondToRequest(request, response));

    auto got = peer->WaitMessage(kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, c.resp_to);
    EXPECT_EQ(got->qos, 1);
    EXPECT_FALSE(got->retained);
    std::string json = got->payload;
    if (c.compressed) {
      ASSERT_THAT(got->payload, StartsWith("\x1f\x8b"));
      auto unpacked = compressor.DecompressBinMsg(got->payload);
      ASSERT_TRUE(unpacked) << unpacked.error().Text();
      json = *unpacked;
    }
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << json;
    EXPECT_EQ(parsed["type"], "evt.mode.report");
    EXPECT_EQ(parsed["corid"], request.uid);
    EXPECT_EQ(parsed["src"], "kelvo");
  }

  VexaMessage no_reply_wanted = NewStringMessage("cmd.mode.get_report", "water_heater", "");
  auto refused = transport->RespondToRequest(no_reply_wanted, NewNullMessage("evt.x", "s"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "empty response topic");
}

TEST_F(TransportTest, OutgoingEnvelopesGetTheDefaultSourceOnlyWhenTheyHaveNone) {
  auto transport = StartedTransport();
  transport->SetDefaultSource("kelvo");
  EXPECT_EQ(transport->DefaultSource(), "kelvo");
  auto peer = Peer();
  ASSERT_TRUE(peer->Subscribe("#"));

  Address addr{
      .msg_type = "evt", .resource_type = "app", .resource_name = "kelvo", .resource_address = "1"};
  Address compressed_addr = addr;
  compressed_addr.payload_type = "j1c1";
  struct Case {
    const char* name;
    std::string src;
    std::function<Status(VexaMessage)> send;
    std::string topic;
    std::string want_src;
  };
  const std::vector<Case> cases = {
      {"address, no src", "", [&](VexaMessage m) { return transport->Publish(addr, m); },
       "pt:j1/mt:evt/rt:app/rn:kelvo/ad:1", "kelvo"},
      {"address, own src", "other", [&](VexaMessage m) { return transport->Publish(addr, m); },
       "pt:j1/mt:evt/rt:app/rn:kelvo/ad:1", "other"},
      {"j1c1 address", "", [&](VexaMessage m) { return transport->Publish(compressed_addr, m); },
       "pt:j1c1/mt:evt/rt:app/rn:kelvo/ad:1", "kelvo"},
      {"topic, no src", "",
       [&](VexaMessage m) { return transport->PublishToTopic("pt:j1/mt:evt/rt:app/rn:x/ad:1", m); },
       "pt:j1/mt:evt/rt:app/rn:x/ad:1", "kelvo"},
      {"topic, own src", "other",
       [&](VexaMessage m) { return transport->PublishToTopic("pt:j1/mt:evt/rt:app/rn:x/ad:1", m); },
       "pt:j1/mt:evt/rt:app/rn:x/ad:1", "other"},
  };
  MsgCompressor compressor;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VexaMessage msg = NewFloatMessage("evt.sensor.report", "sensor_wattemp", 21.5);
    msg.source = c.src;
    ASSERT_OK(c.send(msg));
    auto got = peer->WaitMessage(kWait);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->topic, c.topic);
    std::string json = got->payload;
    if (c.topic.starts_with("pt:j1c1")) json = compressor.DecompressBinMsg(json).value_or("");
    auto parsed = nlohmann::json::parse(json, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << json;
    EXPECT_EQ(parsed["src"], c.want_src);
    EXPECT_EQ(parsed["val"], 21.5);
  }
  EXPECT_TRUE(logs_.Contains("<MqttAd> Publishing msg to topic:pt:j1/mt:evt/rt:app/rn:kelvo/ad:1"));
}

TEST_F(TransportTest, PublishOfAnUnwritableEnvelopeFails) {
  auto transport = StartedTransport();
  VexaMessage nan = NewFloatMessage("evt.sensor.report", "sensor_wattemp", std::nan(""));
  Address addr{
      .msg_type = "evt", .resource_type = "app", .resource_name = "kelvo", .resource_address = "1"};
  EXPECT_FALSE(transport->Publish(addr, nan));
  addr.payload_type = "j1c1";
  EXPECT_FALSE(transport->Publish(addr, nan));
  EXPECT_FALSE(transport->PublishToTopic("pt:j1/mt:evt/rt:app/rn:kelvo/ad:1", nan));
}

TEST_F(TransportTest, SubscriptionsAreRecordedAndForgotten) {
  auto transport = StartedTransport();
  auto queue = std::make_shared<MessageCh>(10);
  transport->RegisterChannel("q", queue);
  const std::string one = "pt:j1/mt:evt/rt:app/rn:one/ad:1";
  const std::string two = "pt:j1/mt:evt/rt:app/rn:two/+";

  ASSERT_OK(transport->Subscribe("   "));
  ASSERT_OK(transport->Subscribe(""));
  ASSERT_OK(transport->Unsubscribe(""));
  EXPECT_TRUE(transport->Subscriptions().empty());
  EXPECT_EQ(logs_.Count("<MqttAd> Subscribing to topic:"), 0);

  ASSERT_OK(transport->Subscribe(one));
  ASSERT_OK(transport->Subscribe(two));
  EXPECT_EQ(transport->Subscriptions(), (std::map<std::string, int>{{one, 1}, {two, 1}}));
  EXPECT_EQ(logs_.CountExact("<MqttAd> Subscribing to topic:" + one), 1);

  ASSERT_OK(transport->Unsubscribe(one));
  EXPECT_EQ(transport->Subscriptions(), (std::map<std::string, int>{{two, 1}}));
  EXPECT_EQ(logs_.CountExact("<MqttAd> Unsubscribing from topic:" + one), 1);

  // The broker stopped sending the unsubscribed topic.
  auto peer = Peer();
  ASSERT_TRUE(peer->Publish(one, kModeSetJson));
  ASSERT_TRUE(peer->Publish("pt:j1/mt:evt/rt:app/rn:two/ad:7", kModeSetJson));
  auto msg = queue->PopFor(kWait);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->topic, "pt:j1/mt:evt/rt:app/rn:two/ad:7");
}

TEST_F(TransportTest, SubscriptionChangesTimeOutWhenTheBrokerDoesNotAnswer) {
  auto settings = FastSettings();
  settings.subscribe_timeout = 300ms;
  auto transport = StartedTransport(settings);
  const std::string kept = "pt:j1/mt:cmd/rt:app/rn:kept/ad:1";
  const std::string late = "pt:j1/mt:cmd/rt:app/rn:late/ad:1";
  ASSERT_OK(transport->Subscribe(kept));

  ASSERT_TRUE(broker_.Pause());
  auto subscribed = transport->Subscribe(late);
  auto unsubscribed = transport->Unsubscribe(kept);
  ASSERT_TRUE(broker_.Resume());

  ASSERT_FALSE(subscribed);
  EXPECT_EQ(subscribed.error().Text(), "subscribe timed out");
  EXPECT_EQ(logs_.CountExact("<MqttAd> Subscribe operation timed out"), 1);
  ASSERT_FALSE(unsubscribed);
  EXPECT_EQ(unsubscribed.error().Text(), "unsubscribe timed out");
  EXPECT_EQ(logs_.CountExact("<MqttAd> Unsubscribe operation timed out"), 1);
  // Neither change is recorded: the late topic would not be restored, the
  // kept one would.
  EXPECT_EQ(transport->Subscriptions(), (std::map<std::string, int>{{kept, 1}}));
}

TEST_F(TransportTest, RefusesWorkBeforeStartAndAfterStop) {
  auto transport = MakeTransport();
  Address addr{
      .msg_type = "evt", .resource_type = "app", .resource_name = "kelvo", .resource_address = "1"};
  VexaMessage msg = NewNullMessage("evt.app.state_report", "kelvo");

  EXPECT_FALSE(transport->Publish(addr, msg));
  EXPECT_FALSE(transport->PublishToTopic("pt:j1/mt:evt/rt:app/rn:kelvo/ad:1", msg));
  auto refused = transport->Subscribe("pt:j1/mt:cmd/rt:app/rn:kelvo/ad:1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(logs_.CountExact("<MqttAd> Can't subscribe. Error :" + refused.error().Text()), 1);
  EXPECT_TRUE(transport->Subscriptions().empty());
  EXPECT_TRUE(transport->Stop());

  ASSERT_OK(transport->Start());
  ASSERT_OK(transport->Publish(addr, msg));
  ASSERT_OK(transport->Stop());
  EXPECT_FALSE(transport->Publish(addr, msg));
  EXPECT_FALSE(transport->Unsubscribe("pt:j1/mt:cmd/rt:app/rn:kelvo/ad:1"));
}

TEST_F(TransportTest, MalformedServerUriFailsEveryOperation) {
  auto transport =
      NewMqttTransport("bogus://127.0.0.1:1", TestClientId(), "", "", true, 1, 1, FastSettings());
  auto started = transport->Start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().Text(), HasSubstr("cannot make the MQTT client"));
  EXPECT_FALSE(transport->Subscribe("pt:j1/mt:cmd/rt:app/rn:kelvo/ad:1"));
  EXPECT_FALSE(transport->Unsubscribe("pt:j1/mt:cmd/rt:app/rn:kelvo/ad:1"));
  EXPECT_FALSE(transport->PublishToTopic("a", NewNullMessage("evt.x", "s")));
  EXPECT_TRUE(transport->Stop());
}

TEST(TransportStartTest, BrokerDownGivesTheRetrySequenceAndTheLastError) {
  LogCapture logs;
  Broker down;  // never started: its port refuses connections
  auto settings = FastSettings();
  settings.start_fail_retry_count = 4;
  settings.retry_unit = 10ms;
  auto transport = NewMqttTransport(down.Uri(), TestClientId(), "", "", true, 1, 1, settings);

  auto begin = std::chrono::steady_clock::now();
  auto started = transport->Start();
  auto elapsed = std::chrono::steady_clock::now() - begin;

  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().Text(), HasSubstr("connect failure"));
  auto messages = logs.Messages();
  EXPECT_THAT(WithPrefix(messages, "<MqttAd> Connecting"),
              ElementsAre("<MqttAd> Connecting to MQTT broker "));
  EXPECT_THAT(WithPrefix(messages, "<MqttAd> Connection failed"),
              ElementsAre("<MqttAd> Connection failed , retrying after 1 sec.... ",
                          "<MqttAd> Connection failed , retrying after 4 sec.... ",
                          "<MqttAd> Connection failed , retrying after 9 sec.... "));
  // The pause also follows the last attempt: (1 + 4 + 9) units.
  EXPECT_GE(elapsed, 14 * settings.retry_unit);
}

TEST(TransportStartTest, ConnectsWhenTheBrokerComesUpDuringTheRetries) {
  LogCapture logs;
  Broker late;
  auto settings = FastSettings();
  settings.start_fail_retry_count = 10;
  settings.retry_unit = 50ms;
  auto transport = NewMqttTransport(late.Uri(), TestClientId(), "", "", true, 1, 1, settings);

  auto started = std::async(std::launch::async, [&] { return transport->Start(); });
  ASSERT_TRUE(logs.WaitForText("<MqttAd> Connection failed , retrying after 1 sec", kWait));
  ASSERT_TRUE(late.Start());
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
  auto result = started.get();
  ASSERT_TRUE(result) << result.error().Text();
  // The client reports the connection on its own thread, maybe just after
  // Start has returned.
  EXPECT_TRUE(logs.WaitForText("<MqttAd> Connection established with MQTT broker .", kWait));
  ASSERT_OK(transport->Subscribe("pt:j1/mt:cmd/rt:app/rn:kelvo/ad:1"));
}

TEST(TransportStartTest, StopCutsTheRetryPauseShort) {
  LogCapture logs;
  Broker down;
  auto settings = FastSettings();
  settings.retry_unit = std::chrono::hours(1);
  auto transport = NewMqttTransport(down.Uri(), TestClientId(), "", "", true, 1, 1, settings);

  auto started = std::async(std::launch::async, [&] { return transport->Start(); });
  ASSERT_TRUE(logs.WaitForText("<MqttAd> Connection failed , retrying after 1 sec", kWait));
  EXPECT_TRUE(transport->Stop());
  ASSERT_EQ(started.wait_for(kWait), std::future_status::ready);
  auto result = started.get();
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().Text(), HasSubstr("connect failure"));
  EXPECT_EQ(logs.Count("<MqttAd> Connection failed"), 1);
}

// Over TLS the broker's certificate must chain to a trusted CA: a connection
// that fails that check never reaches the broker's MQTT layer.
TEST(TransportStartTest, ReachesATlsBrokerOnlyThroughATrustedCertificate) {
  LogCapture logs;
  Broker broker;
  broker.EnableTls();
  ASSERT_TRUE(broker.Start());
  const std::string port = std::to_string(broker.TlsPort());
  const auto& certs = testutil::Certificates();
  struct Case {
    const char* name;
    std::string uri;
    std::string ca_file;
    std::string error;  // empty: connects
  };
  const std::vector<Case> cases = {
      {"its CA, by address", "ssl://127.0.0.1:" + port, certs.ca_file, ""},
      {"its CA, by name", "mqtts://localhost:" + port, certs.ca_file, ""},
      {"another CA", "ssl://127.0.0.1:" + port, certs.other_ca_file, "connect failure"},
      {"the system's CAs only", "ssl://127.0.0.1:" + port, "", "connect failure"},
      {"a CA file that is not there", "ssl://127.0.0.1:" + port, "/nonexistent/ca.pem",
       "cannot use the CA file /nonexistent/ca.pem"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = FastSettings();
    settings.start_fail_retry_count = 2;
    settings.ca_file = c.ca_file;
    const std::string id = fmt::format("{}-{}", TestClientId(), ++n);
    auto transport = NewMqttTransport(c.uri, id, "", "", true, 1, 1, settings);
    auto started = transport->Start();
    if (!c.error.empty()) {
      ASSERT_FALSE(started);
      EXPECT_THAT(started.error().Text(), HasSubstr(c.error));
      EXPECT_THAT(broker.LogText(), Not(HasSubstr(" as " + id + " ")));
      continue;
    }
    ASSERT_TRUE(started) << started.error().Text();
    auto queue = std::make_shared<MessageCh>(10);
    transport->RegisterChannel("q", queue);
    const std::string topic = "pt:j1/mt:cmd/rt:app/rn:kelvo/ad:1";
    ASSERT_OK(transport->Subscribe(topic));
    TestMqttClient peer(broker.Uri());
    ASSERT_TRUE(peer.Connect());
    ASSERT_TRUE(peer.Publish(topic, kModeSetJson));
    auto msg = queue->PopFor(kWait);
    ASSERT_TRUE(msg);
    EXPECT_EQ(msg->topic, topic);
    EXPECT_TRUE(transport->Stop());
  }
}

TEST_F(TransportTest, RestoresEverySubscriptionInOneRequestAfterTheBrokerRestarts) {
  constexpr int kSubQos = 2;
  auto transport = StartedTransport(FastSettings(), kSubQos);
  auto queue = std::make_shared<MessageCh>(10);
  transport->RegisterChannel("q", queue);
  const std::string one = "pt:j1/mt:cmd/rt:app/rn:kelvo/ad:1";
  const std::string two = "pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/#";
  ASSERT_OK(transport->Subscribe(one));
  ASSERT_OK(transport->Subscribe(two));

  ASSERT_TRUE(broker_.Restart());
  ASSERT_TRUE(logs_.WaitForText("<MqttAd> Connection lost with MQTT broker . Error : ", kWait));
  ASSERT_TRUE(logs_.WaitForCount("<MqttAd> Connection established with MQTT broker .", 2, kWait));

  // Retained messages reach the transport whenever its restored
  // subscriptions land, so nothing here races the restore.
  auto peer = Peer();
  const std::string device_topic = "pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:1";
  ASSERT_TRUE(peer->Publish(one, kModeSetJson, 1, true));
  ASSERT_TRUE(peer->Publish(device_topic, kModeSetJson, 1, true));
  std::set<std::string> topics;
  for (int i = 0; i < 2; ++i) {
    auto msg = queue->PopFor(kWait);
    ASSERT_TRUE(msg) << "message " << i;
    topics.insert(msg->topic);
  }
  EXPECT_EQ(topics, (std::set<std::string>{one, device_topic}));
  EXPECT_EQ(transport->Subscriptions(),
            (std::map<std::string, int>{{one, kSubQos}, {two, kSubQos}}));

  // The restarted broker saw one SUBSCRIBE with both topics at their QoS.
  std::string broker_log = broker_.LogText();
  std::string subscribe_line = "Received SUBSCRIBE from " + TestClientId();
  size_t count = 0;
  for (size_t pos = broker_log.find(subscribe_line); pos != std::string::npos;
       pos = broker_log.find(subscribe_line, pos + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 1u) << broker_log;
  EXPECT_THAT(broker_log, HasSubstr(one + " (QoS 2)"));
  EXPECT_THAT(broker_log, HasSubstr(two + " (QoS 2)"));

  // Traffic flows both ways again.
  ASSERT_TRUE(peer->Subscribe("pt:j1/mt:evt/#"));
  ASSERT_OK(transport->PublishToTopic("pt:j1/mt:evt/rt:app/rn:kelvo/ad:1",
                                      NewNullMessage("evt.app.ready", "kelvo")));
  auto out = peer->WaitMessage(kWait);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->topic, "pt:j1/mt:evt/rt:app/rn:kelvo/ad:1");
  ASSERT_TRUE(peer->Publish(one, kModeSetJson));
  auto in = queue->PopFor(kWait);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->topic, one);
  EXPECT_FALSE(logs_.Contains("Can't subscribe"));
}

TEST_F(TransportTest, ReconnectsWithinTheLongestPauseOnceTheBrokerIsBack) {
  auto settings = FastSettings();
  settings.min_reconnect_interval = 50ms;
  settings.max_reconnect_interval = 200ms;
  auto transport = StartedTransport(settings);
  ASSERT_TRUE(broker_.Kill());
  ASSERT_TRUE(logs_.WaitForText("<MqttAd> Connection lost with MQTT broker", kWait));
  // Pauses of 50, 100 and 200 ms come before the fourth attempt; from then
  // on the pause stays at its upper bound.
  ASSERT_TRUE(logs_.WaitForCount("<MqttAd> Reconnecting to MQTT broker", 5, kWait));
  ASSERT_TRUE(broker_.Start());
  auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(logs_.WaitForCount("<MqttAd> Connection established with MQTT broker .", 2, kWait));
  EXPECT_LT(std::chrono::steady_clock::now() - back, 1s);
}

TEST_F(TransportTest, PublicationsTheSocketCannotTakeAtOnceStillGoOut) {
  // QoS 0: no acknowledgement from the broker comes back to make the
  // transport look at its output again. What a publishing thread could not
  // write because the socket was full must go out by itself, whole and in
  // order.
  auto transport = MakeTransport(FastSettings(), 1, 0);
  ASSERT_OK(transport->Start());
  auto peer = Peer();
  const std::string topic = "pt:j1/mt:evt/rt:app/rn:kelvo/ad:1";
  ASSERT_TRUE(peer->Subscribe(topic, 0));
  constexpr int kCount = 24;
  const std::string filler(1024 * 1024, 'x');
  // A broker that reads nothing for a while lets the socket fill up.
  ASSERT_TRUE(broker_.Pause());
  for (int i = 0; i < kCount; ++i) {
    auto message = NewStringMessage("evt.x.report", "s", filler);
    message.correlation_id = std::to_string(i);
    auto published = transport->PublishToTopic(topic, std::move(message));
    if (!published) {
      ASSERT_TRUE(broker_.Resume());
    }
    ASSERT_OK(published);
  }
  ASSERT_TRUE(broker_.Resume());
  for (int i = 0; i < kCount; ++i) {
    auto msg = peer->WaitMessage(kWait);
    ASSERT_TRUE(msg) << "message " << i;
    EXPECT_GT(msg->payload.size(), filler.size());
    EXPECT_THAT(msg->payload, HasSubstr(fmt::format(R"("corid":"{}")", i)));
  }
}

TEST_F(TransportTest, ConcurrentPublishersRegistrationsAndSources) {
  auto transport = StartedTransport();
  auto main_queue = std::make_shared<MessageCh>(1000);
  transport->RegisterChannel("main", main_queue);
  transport->SetDefaultSource("kelvo-start");
  ASSERT_OK(transport->Subscribe("pt:j1/mt:evt/rt:app/rn:stress/+"));

  constexpr int kPublishers = 4;
  constexpr int kEach = 25;
  std::atomic<bool> done{false};
  std::atomic<int> publish_failures{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        VexaMessage m = NewStringMessage("evt.x", "s", std::to_string(p * 1000 + i));
        Address addr{.msg_type = "evt",
                     .resource_type = "app",
                     .resource_name = "stress",
                     .resource_address = std::to_string(p)};
        if (!transport->Publish(addr, m)) ++publish_failures;
      }
    });
  }
  std::thread churn([&] {
    int n = 0;
    while (!done.load()) {
      auto extra = std::make_shared<MessageCh>(1000);
      transport->RegisterChannel("extra", extra);
      transport->SetDefaultSource("kelvo-" + std::to_string(n++ % 3));
      transport->UnregisterChannel("extra");
      (void)transport->DefaultSource();
    }
  });

  std::set<std::string> values;
  for (int i = 0; i < kPublishers * kEach; ++i) {
    auto msg = main_queue->PopFor(kWait);
    if (!msg) break;
    ASSERT_NE(msg->payload, nullptr);
    values.insert(std::get<std::string>(msg->payload->value));
    EXPECT_THAT(msg->payload->source, StartsWith("kelvo-"));
  }
  done = true;
  for (auto& t : threads) t.join();
  churn.join();
  EXPECT_EQ(publish_failures.load(), 0);
  EXPECT_EQ(values.size(), static_cast<size_t>(kPublishers * kEach));
}

TEST_F(TransportTest, SubscriptionChangesDuringAReconnectionLoseNoRecordedTopic) {
  auto transport = StartedTransport();
  auto queue = std::make_shared<MessageCh>(100);
  transport->RegisterChannel("q", queue);
  const std::string recorded = "pt:j1/mt:cmd/rt:app/rn:recorded/ad:1";
  ASSERT_OK(transport->Subscribe(recorded));

  // Another thread keeps changing subscriptions (and so keeps taking the
  // subscription lock) while the connection goes down and comes back.
  std::atomic<bool> done{false};
  std::thread churn([&] {
    while (!done.load()) {
      (void)transport->Subscribe("pt:j1/mt:cmd/rt:app/rn:churn/ad:1");
      (void)transport->Subscriptions();
      (void)transport->Unsubscribe("pt:j1/mt:cmd/rt:app/rn:churn/ad:1");
    }
  });
  ASSERT_TRUE(broker_.Restart());
  bool reconnected =
      logs_.WaitForCount("<MqttAd> Connection established with MQTT broker .", 2, kWait);
  done = true;
  churn.join();
  ASSERT_TRUE(reconnected);

  auto peer = Peer();
  ASSERT_TRUE(peer->Publish(recorded, kModeSetJson, 1, true));
  auto msg = queue->PopFor(kWait);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->topic, recorded);
}

TEST_F(TransportTest, AFullQueueHoldsUpDeliveriesButNotPublications) {
  auto settings = FastSettings();
  settings.receive_ch_timeout = 2s;
  auto transport = StartedTransport(settings);
  auto full = std::make_shared<MessageCh>(1);
  transport->RegisterChannel("full", full);
  const std::string in_topic = "pt:j1/mt:cmd/rt:app/rn:busy/ad:1";
  ASSERT_OK(transport->Subscribe(in_topic));
  auto peer = Peer();
  ASSERT_TRUE(peer->Subscribe("pt:j1/mt:evt/rt:app/rn:busy/ad:1"));

  // The first message fills the queue; the second waits for room, and the
  // third arrives while it waits.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer->Publish(in_topic, kModeSetJson));
  ASSERT_TRUE(logs_.WaitForCount("<MqttAd> New msg from TOPIC: " + in_topic, 3, kWait));

  // While that delivery waits, what a worker publishes still goes out at once:
  // the network thread is not held up by the waiting delivery.
  auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    ASSERT_OK(
        transport->PublishToTopic("pt:j1/mt:evt/rt:app/rn:busy/ad:1",
                                  NewStringMessage("evt.x.report", "busy", std::to_string(i))));
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(peer->WaitMessage(kWait)) << "reply " << i;
  EXPECT_LT(std::chrono::steady_clock::now() - begin, settings.receive_ch_timeout);
  EXPECT_EQ(logs_.Count("<MqttAd> Channel is not read for "), 0);

  // The waiting message costs one wait and is then dropped for that queue;
  // the ones after it go in as soon as there is room.
  ASSERT_TRUE(logs_.WaitForText("<MqttAd> Channel is not read for 2", kWait));
  ASSERT_TRUE(full->PopFor(kWait));
  ASSERT_TRUE(full->PopFor(kWait));
  ASSERT_TRUE(peer->Publish(in_topic, kModeSetJson));
  ASSERT_TRUE(full->PopFor(kWait));
  EXPECT_EQ(logs_.Count("<MqttAd> Channel is not read for "), 1);
}

TEST_F(TransportTest, SlowConsumerLosesNothingWithinTheWait) {
  auto settings = FastSettings();
  settings.receive_ch_timeout = 30s;
  settings.max_received_messages = 5;
  auto transport = StartedTransport(settings);
  auto queue = std::make_shared<MessageCh>(2);
  transport->RegisterChannel("slow", queue);
  const std::string topic = "pt:j1/mt:cmd/rt:app/rn:slow/ad:1";
  ASSERT_OK(transport->Subscribe(topic));
  auto peer = Peer();

  // Far more than the queue and the transport's own buffer hold: the
  // transport stops reading from the broker until there is room.
  constexpr int kMessages = 200;
  for (int i = 0; i < kMessages; ++i) {
    auto payload = fmt::format(R"({{"type":"cmd.x","serv":"s","val_t":"int","val":{}}})", i);
    ASSERT_TRUE(peer->Publish(topic, payload));
  }
  for (int i = 0; i < kMessages; ++i) {
    auto msg = queue->PopFor(kWait);
    ASSERT_TRUE(msg) << "message " << i;
    ASSERT_NE(msg->payload, nullptr);
    EXPECT_EQ(msg->payload->value, Value(int64_t{i}));
  }
  EXPECT_EQ(logs_.Count("<MqttAd> Channel is not read for "), 0);
}

TEST_F(TransportTest, RefusesResponseTopicsThatWouldCloseTheConnection) {
  auto transport = StartedTransport();
  auto peer = Peer();
  ASSERT_TRUE(peer->Subscribe("pt:j1/mt:rsp/#"));
  VexaMessage reply = NewNullMessage("evt.x.report", "kelvo");

  const std::string bad_topics[] = {"pt:j1/mt:rsp/+", "pt:j1/mt:rsp/#",
                                    std::string("pt:j1/mt:rsp\0/x", 15), std::string(70000, 'a')};
  for (const auto& topic : bad_topics) {
    VexaMessage request = NewNullMessage("cmd.x.get", "kelvo");
    request.response_to_topic = topic;
    auto sent = transport->RespondToRequest(request, reply);
    ASSERT_FALSE(sent) << topic.substr(0, 20);
    EXPECT_THAT(sent.error().Text(), StartsWith("invalid topic: "));
  }

  // The connection is still the first one and carries the next reply.
  VexaMessage request = NewNullMessage("cmd.x.get", "kelvo");
  request.response_to_topic = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";
  ASSERT_OK(transport->RespondToRequest(request, reply));
  auto out = peer->WaitMessage(kWait);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->topic, request.response_to_topic);
  EXPECT_EQ(logs_.Count("<MqttAd> Connection lost"), 0);
  EXPECT_EQ(logs_.Count("<MqttAd> Connection established"), 1);
}

TEST_F(TransportTest, OversizedPlainPayloadGoesOnWithoutEnvelope) {
  auto transport = StartedTransport();
  auto queue = std::make_shared<MessageCh>(10);
  transport->RegisterChannel("q", queue);
  const std::string topic = "pt:j1/mt:cmd/rt:app/rn:big/ad:1";
  ASSERT_OK(transport->Subscribe(topic));
  auto peer = Peer();
  std::string big = R"({"type":"cmd.x","serv":"s","val_t":"string","val":")" +
                    std::string(16 * 1024 * 1024, 'x') + "\"}";
  ASSERT_TRUE(peer->Publish(topic, big));
  auto msg = queue->PopFor(kWait);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->payload, nullptr);
  EXPECT_TRUE(logs_.Contains("exceeds 16777216 bytes"));
}

// The service addresses a handler was called with, in order.
class HandlerCalls : public testutil::Recorder<std::string> {
 public:
  void Add(const Message& m) { Recorder::Add(m.addr.service_address); }
  bool WaitCount(std::size_t n) { return Recorder::WaitCount(n, kWait); }
  std::vector<std::string> Seen() { return Items(); }
};

// A handler that takes every message its claim lets through.
InlineHandler Taking(
    std::function<void(const Message&)> run, std::function<bool()> claim = [] { return true; }) {
  return InlineHandler{.claim = std::move(claim), .run = std::move(run)};
}

// A handler that takes an idle worker's place and goes on with what is
// queued after its message, as the router's does.
InlineHandler Lending(std::shared_ptr<MessageCh> queue, std::function<void(const Message&)> run) {
  return InlineHandler{.claim = [queue] { return queue->TryLend(); },
                       .run = std::move(run),
                       .next = [queue](bool go_on) -> std::optional<Message> {
                         if (go_on) return queue->TakeLent();
                         queue->GiveBack();
                         return std::nullopt;
                       }};
}

const std::string kHandledRoot = "pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:water_heater/";
const std::string kHandledBase = kHandledRoot + "ad:";

// Up to `n` messages from the queue, each waited for up to `wait`.
std::vector<std::string> PopAddresses(MessageCh& queue, int n, Duration wait = kWait) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    auto m = queue.PopFor(wait);
    if (!m) break;
    out.push_back(m->addr.service_address);
  }
  return out;
}

TEST_F(TransportTest, AHandlerTakesMessagesOnTheReadingThreadAndASlowOneHoldsUpNothing) {
  auto transport = StartedTransport();
  ASSERT_OK(transport->Subscribe(kHandledRoot + "+"));
  auto plain = std::make_shared<MessageCh>(10);
  auto handled = std::make_shared<MessageCh>(10);
  HandlerCalls calls;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  transport->RegisterChannel("plain", plain);
  std::atomic<bool> declining{false};
  transport->RegisterChannel("handled", handled,
                             Taking(
                                 [&](const Message& m) {
                                   calls.Add(m);
                                   if (m.addr.service_address == "slow") released.wait_for(kWait);
                                 },
                                 [&] { return !declining.load(); }));
  auto peer = Peer();

  // A message the handler takes does not go into its queue; one it declines
  // does. Every other queue gets both.
  ASSERT_TRUE(peer->Publish(kHandledBase + "taken", kModeSetJson));
  ASSERT_TRUE(calls.WaitCount(1));
  declining = true;
  ASSERT_TRUE(peer->Publish(kHandledBase + "declined", kModeSetJson));
  EXPECT_THAT(PopAddresses(*handled, 1), ElementsAre("declined"));
  EXPECT_THAT(PopAddresses(*plain, 2), ElementsAre("taken", "declined"));
  declining = false;

  // While the handler is stuck, the connection is taken over: the messages
  // after it reach every queue in order (the stuck channel's own queue
  // included), and the broker's answers still come in.
  ASSERT_TRUE(peer->Publish(kHandledBase + "slow", kModeSetJson));
  ASSERT_TRUE(calls.WaitCount(2));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(peer->Publish(kHandledBase + "after" + std::to_string(i), kModeSetJson));
  }
  // Well before the handler gives up waiting on its own.
  constexpr auto kSoon = kWait / 3;
  EXPECT_THAT(PopAddresses(*plain, 4, kSoon), ElementsAre("slow", "after0", "after1", "after2"));
  EXPECT_THAT(PopAddresses(*handled, 3, kSoon), ElementsAre("after0", "after1", "after2"));
  ASSERT_OK(transport->Subscribe("pt:j1/mt:cmd/rt:app/rn:other/ad:1"));
  EXPECT_THAT(calls.Seen(), ElementsAre("taken", "slow"));

  release.set_value();
  transport->UnregisterChannel("handled");
  EXPECT_THAT(calls.Seen(), ElementsAre("taken", "slow"));
}

TEST_F(TransportTest, UnregisteringWaitsForTheHandlerOnAnotherThreadButNotForItsCaller) {
  auto transport = StartedTransport();
  ASSERT_OK(transport->Subscribe(kHandledRoot + "+"));
  auto queue = std::make_shared<MessageCh>(10);
  auto marker = std::make_shared<MessageCh>(10);
  transport->RegisterChannel("marker", marker);
  HandlerCalls calls;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  MqttTransport* raw = transport.get();
  transport->RegisterChannel("h", queue, Taking([&](const Message& m) {
                               calls.Add(m);
                               if (m.addr.service_address == "slow") {
                                 released.wait_for(kWait);
                                 finished = true;
                               }
                             }));
  auto peer = Peer();

  ASSERT_TRUE(peer->Publish(kHandledBase + "slow", kModeSetJson));
  ASSERT_TRUE(calls.WaitCount(1));
  auto unregistered = std::async(std::launch::async, [&] { transport->UnregisterChannel("h"); });
  EXPECT_EQ(unregistered.wait_for(200ms), std::future_status::timeout)
      << "unregistered while the handler still ran";
  release.set_value();
  ASSERT_EQ(unregistered.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(finished.load());

  // From inside its own handler: no wait for itself, and no message after.
  // (The thread that ran the slow handler comes back to stand by first.)
  ASSERT_TRUE(transport->AwaitHandlerReady(kWait));
  std::promise<void> left;
  transport->RegisterChannel("h", queue, Taking([&](const Message& m) {
                               calls.Add(m);
                               raw->UnregisterChannel("h");
                               left.set_value();
                             }));
  ASSERT_TRUE(peer->Publish(kHandledBase + "leave", kModeSetJson));
  ASSERT_EQ(left.get_future().wait_for(kWait), std::future_status::ready);
  ASSERT_TRUE(peer->Publish(kHandledBase + "later", kModeSetJson));
  EXPECT_THAT(PopAddresses(*marker, 3), ElementsAre("slow", "leave", "later"));
  EXPECT_THAT(calls.Seen(), ElementsAre("slow", "leave"));
  EXPECT_EQ(queue->TryPop(), std::nullopt);
}

TEST_F(TransportTest, StopLeavesAStuckHandlerToFinishAfterTheTransportIsGone) {
  auto transport = StartedTransport();
  ASSERT_OK(transport->Subscribe(kHandledRoot + "+"));
  HandlerCalls calls;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> done;
  transport->RegisterChannel("h", std::make_shared<MessageCh>(10), Taking([&](const Message& m) {
                               calls.Add(m);
                               released.wait_for(kWait);
                               done.set_value();
                             }));
  auto peer = Peer();
  ASSERT_TRUE(peer->Publish(kHandledBase + "stuck", kModeSetJson));
  ASSERT_TRUE(calls.WaitCount(1));

  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(transport->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  transport.reset();
  // The thread left inside the handler must touch nothing of the destroyed
  // transport on its way out (the sanitizer builds check that).
  auto finished = done.get_future();
  release.set_value();
  EXPECT_EQ(finished.wait_for(kWait), std::future_status::ready);
}

TEST_F(TransportTest, StopWhileTheBrokerIsUnreachableEndsPromptly) {
  auto transport = StartedTransport();
  ASSERT_OK(transport->Subscribe("pt:j1/mt:cmd/rt:app/rn:kelvo/ad:1"));
  ASSERT_TRUE(broker_.Kill());
  ASSERT_TRUE(logs_.WaitForText("<MqttAd> Connection lost with MQTT broker", kWait));
  auto unsubscribed = transport->Unsubscribe("pt:j1/mt:cmd/rt:app/rn:kelvo/ad:1");
  EXPECT_FALSE(unsubscribed);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(transport->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

// Interleavings of delivery, stopping and subscribing that depend on the
// order in which the threads of the transport and its consumers meet.

// A consumer with one worker that may also be handled on the reading thread
// in the worker's place, as the router does: it must see its messages one at
// a time and in the order they arrived.
class OneWorkerConsumer {
 public:
  // Messages whose service address is in `slow` wait for Release(). With
  // `goes_on`, a run on the reading thread goes on with the queue.
  explicit OneWorkerConsumer(std::set<std::string> slow = {}, bool goes_on = false)
      : slow_(std::move(slow)), goes_on_(goes_on), queue_(std::make_shared<MessageCh>(10)) {
    released_ = release_.get_future().share();
    worker_ = std::thread([this] {
      MessageCh::Consumer consumer(*queue_);
      while (auto m = consumer.Pop()) Process(*m);
    });
  }
  ~OneWorkerConsumer() {
    Release();
    queue_->Close();
    worker_.join();
  }

  std::shared_ptr<MessageCh> Queue() const { return queue_; }
  InlineHandler Handler() {
    if (goes_on_) return Lending(queue_, [this](const Message& m) { Process(m); });
    return Taking(
        [this](const Message& m) {
          Process(m);
          queue_->GiveBack();
        },
        [this] { return queue_->TryLend(); });
  }
  void Release() {
    std::call_once(released_once_, [&] { release_.set_value(); });
  }
  // Service addresses in the order their processing began.
  testutil::Recorder<std::string>& Started() { return started_; }
  int Overlaps() const { return overlaps_.load(); }

 private:
  void Process(const Message& m) {
    if (running_.fetch_add(1) != 0) ++overlaps_;
    started_.Add(m.addr.service_address);
    if (slow_.contains(m.addr.service_address)) released_.wait_for(kWait);
    running_.fetch_sub(1);
  }

  const std::set<std::string> slow_;
  const bool goes_on_;
  std::shared_ptr<MessageCh> queue_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::once_flag released_once_;
  std::atomic<int> running_{0};
  std::atomic<int> overlaps_{0};
  testutil::Recorder<std::string> started_;
  std::thread worker_;
};

class DeliveryOrderTest : public TransportTest {
 protected:
  // Publishes the messages while the broker reads nothing, so that they
  // reach the transport together. The client library reads as many packets
  // at once as it has publications awaiting an answer: some are sent first.
  void PublishTogether(MqttTransport& transport, TestMqttClient& peer,
                       const std::vector<std::string>& addresses) {
    ASSERT_TRUE(broker_.Pause());
    for (int i = 0; i < 10; ++i) {
      (void)transport.PublishToTopic("pt:j1/mt:evt/rt:app/rn:filler/ad:1",
                                     NewNullMessage("evt.x", "kelvo"));
    }
    for (const auto& a : addresses) {
      // QoS 0: written without waiting for the paused broker's answer.
      if (!peer.Publish(kHandledBase + a, kModeSetJson, 0)) {
        ASSERT_TRUE(broker_.Resume());
        FAIL() << "publish " << a;
      }
    }
    ASSERT_TRUE(broker_.Resume());
  }
};

TEST_F(DeliveryOrderTest, ASlowFirstHandlerOfABatchHoldsBackNoOtherMessage) {
  auto transport = StartedTransport();
  ASSERT_OK(transport->Subscribe(kHandledRoot + "+"));
  // Several workers: the messages after the slow one are for the idle ones.
  auto queue = std::make_shared<MessageCh>(10);
  HandlerCalls handled;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto process = [&](const Message& m) {
    handled.Add(m);
    if (m.addr.service_address == "slow") released.wait_for(kWait);
  };
  std::vector<std::thread> workers;
  for (int i = 0; i < 3; ++i) {
    workers.emplace_back([&] {
      MessageCh::Consumer consumer(*queue);
      while (auto m = consumer.Pop()) process(*m);
    });
  }
  // Going on with the queue after the slow one would hold the rest back:
  // they are roused for the workers when the connection is taken over.
  transport->RegisterChannel("h", queue, Lending(queue, process));
  auto peer = Peer();
  PublishTogether(*transport, *peer, {"slow", "b", "c", "d"});

  // Long before the slow one is let go.
  EXPECT_TRUE(handled.WaitCount(4)) << ::testing::PrintToString(handled.Seen());
  release.set_value();
  EXPECT_TRUE(handled.WaitCount(4));
  transport->UnregisterChannel("h");
  queue->Close();
  for (auto& w : workers) w.join();
  EXPECT_THAT(handled.Seen(), ::testing::UnorderedElementsAre("slow", "b", "c", "d"));
}

TEST_F(DeliveryOrderTest, AOneWorkerConsumerGetsItsMessagesInOrderOneAtATime) {
  struct Case {
    const char* name;
    std::vector<std::string> together;  // read in one go
    std::vector<std::string> after;     // published once the first has begun
    bool full_neighbour;                // another queue is full meanwhile
    bool goes_on;                       // a run on the reading thread goes on with the queue
  };
  const std::vector<Case> cases = {
      {"slow first of a batch, then a hand-over", {"m1", "m2"}, {"m3", "m4"}, false, false},
      {"a batch beside a full queue", {"m1", "m2", "m3"}, {"m4"}, true, false},
      {"going on: slow first of a batch, then a hand-over", {"m1", "m2"}, {"m3", "m4"}, false,
       true},
      {"going on: a batch beside a full queue", {"m1", "m2", "m3"}, {"m4"}, true, true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = FastSettings();
    settings.receive_ch_timeout = 300ms;
    auto transport = StartedTransport(settings);
    ASSERT_OK(transport->Subscribe(kHandledRoot + "+"));
    std::shared_ptr<MessageCh> neighbour;
    if (c.full_neighbour) {
      neighbour = std::make_shared<MessageCh>(1);
      ASSERT_TRUE(neighbour->TryPush(Message{}));
      transport->RegisterChannel("a-neighbour", neighbour);
    }
    OneWorkerConsumer consumer({"m1"}, c.goes_on);
    transport->RegisterChannel(fmt::format("consumer-{}", ++round), consumer.Queue(),
                               consumer.Handler());
    auto peer = Peer();
    PublishTogether(*transport, *peer, c.together);
    ASSERT_TRUE(consumer.Started().WaitCount(1, kWait));
    for (const auto& a : c.after) ASSERT_TRUE(peer->Publish(kHandledBase + a, kModeSetJson));
    // Everything has been read before the slow one is let go.
    ASSERT_TRUE(logs_.WaitForCount("<MqttAd> New msg from TOPIC: " + kHandledBase,
                                   static_cast<int>(c.together.size() + c.after.size()), kWait));
    consumer.Release();
    const std::size_t total = c.together.size() + c.after.size();
    ASSERT_TRUE(consumer.Started().WaitCount(total, kWait));
    std::vector<std::string> want = c.together;
    want.insert(want.end(), c.after.begin(), c.after.end());
    EXPECT_EQ(consumer.Started().Items(), want);
    EXPECT_EQ(consumer.Overlaps(), 0);
    transport->UnregisterChannel(fmt::format("consumer-{}", round));
    logs_.Clear();
  }
}

// A queue that nobody reads, and more messages than the transport buffers:
// the reading thread may not stop reading for long, or the broker's
// keep-alive ends the connection.
class StallTest : public TransportTest {
 protected:
  static TransportSettings StallSettings() {
    auto s = FastSettings();
    // The client library's shortest keep-alive.
    s.keep_alive = 5s;
    s.receive_ch_timeout = 10s;
    s.max_received_messages = 5;
    s.max_read_pause = 1s;
    return s;
  }
  static constexpr const char* kTopic = "pt:j1/mt:cmd/rt:app/rn:stall/ad:1";

  // Fills the unread queue and the transport's buffer, and more.
  void Flood(MqttTransport& transport, int count) {
    ASSERT_OK(transport.Subscribe(kTopic));
    unread_ = std::make_shared<MessageCh>(1);
    transport.RegisterChannel("unread", unread_);
    peer_ = Peer();
    for (int i = 0; i < count; ++i) ASSERT_TRUE(peer_->Publish(kTopic, kModeSetJson, 0));
    // One in the queue, the buffer full, and two more, which either wait
    // for room or are read once the read pause has run out.
    const int held = 3 + StallSettings().max_received_messages;
    ASSERT_TRUE(
        logs_.WaitForCount(std::string("<MqttAd> New msg from TOPIC: ") + kTopic, held, kWait));
  }

  std::shared_ptr<MessageCh> unread_;
  std::unique_ptr<TestMqttClient> peer_;
};

TEST_F(StallTest, AQueueFullForLongerThanTheKeepAliveCostsNeitherConnectionNorSubscribe) {
  auto transport = StartedTransport(StallSettings());
  Flood(*transport, 30);

  // Longer than the broker allows a silent client: the connection stays.
  EXPECT_FALSE(logs_.WaitForText("<MqttAd> Connection lost", 8s));
  auto begin = std::chrono::steady_clock::now();
  ASSERT_OK(transport->Subscribe("pt:j1/mt:cmd/rt:app/rn:later/ad:1"));
  // A consumer registering meanwhile (as the request client does from a
  // router worker) is not held up by the message waiting for room.
  transport->RegisterChannel("late", std::make_shared<MessageCh>(10));
  transport->UnregisterChannel("late");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);

  EXPECT_EQ(logs_.Count("<MqttAd> Connection lost"), 0);
  EXPECT_EQ(logs_.Count("<MqttAd> Connection established"), 1);
  // What found no room after the pause was dropped, with its topic named;
  // what fitted is still there.
  EXPECT_TRUE(logs_.Contains(
      std::string("<MqttAd> Receive buffer is full, dropped msg from TOPIC: ") + kTopic));
  EXPECT_TRUE(unread_->TryPop());
  EXPECT_THAT(broker_.LogText(), Not(HasSubstr(TestClientId() + " has exceeded timeout")));
}

TEST_F(StallTest, StopDuringAStallEndsPromptly) {
  auto transport = StartedTransport(StallSettings());
  Flood(*transport, 30);
  auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(transport->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

// Start, Stop and CancelStart from two threads: whatever the order, a Stop
// that came after a Start began leaves the transport stopped, a CancelStart
// is used exactly once, and nothing crashes.
TEST_F(TransportTest, StartStopAndCancelStartFromTwoThreads) {
  auto transport = MakeTransport();
  Address addr{
      .msg_type = "evt", .resource_type = "app", .resource_name = "kelvo", .resource_address = "1"};
  VexaMessage msg = NewNullMessage("evt.app.state_report", "kelvo");
  const std::string established = "<MqttAd> Connection established with MQTT broker .";
  constexpr int kRounds = 20;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // A Stop just as the handshake completes.
    int before = logs_.Count(established);
    auto started = std::async(std::launch::async, [&] { return transport->Start(); });
    ASSERT_TRUE(logs_.WaitForCount(established, before + 1, kWait));
    EXPECT_TRUE(transport->Stop());
    (void)started.get();
    EXPECT_FALSE(transport->Publish(addr, msg)) << "runs after a Stop";

    // A CancelStart just as the handshake completes: that Start fails, or the
    // next one does.
    before = logs_.Count(established);
    started = std::async(std::launch::async, [&] { return transport->Start(); });
    ASSERT_TRUE(logs_.WaitForCount(established, before + 1, kWait));
    transport->CancelStart();
    bool first = started.get().has_value();
    EXPECT_TRUE(transport->Stop());
    auto next = transport->Start();
    EXPECT_NE(first, next.has_value())
        << "the cancellation was used " << (first ? 0 : 2) << " times";
    EXPECT_TRUE(transport->Stop());

    // Start and Stop at once on a running transport.
    ASSERT_OK(transport->Start());
    auto stopped = std::async(std::launch::async, [&] { return transport->Stop(); });
    auto restarted = transport->Start();
    EXPECT_TRUE(stopped.get());
    (void)restarted;
    EXPECT_TRUE(transport->Stop());
    EXPECT_FALSE(transport->Publish(addr, msg));
  }
}

TEST_F(TransportTest, UnsubscribeDuringTheReconnectionHandshakeLeavesTheBrokerUnsubscribed) {
  auto settings = FastSettings();
  settings.min_reconnect_interval = 300ms;
  settings.max_reconnect_interval = 300ms;
  auto transport = StartedTransport(settings);
  auto queue = std::make_shared<MessageCh>(10);
  transport->RegisterChannel("q", queue);
  const std::string gone = "pt:j1/mt:cmd/rt:app/rn:gone/ad:1";
  const std::string kept = "pt:j1/mt:cmd/rt:app/rn:kept/ad:1";
  ASSERT_OK(transport->Subscribe(gone));
  ASSERT_OK(transport->Subscribe(kept));

  ASSERT_TRUE(broker_.Kill());
  ASSERT_TRUE(logs_.WaitForText("<MqttAd> Connection lost with MQTT broker", kWait));
  // The broker is back but answers nothing yet: the next attempt gets its
  // connection accepted and waits for the broker's answer.
  ASSERT_TRUE(broker_.Start());
  ASSERT_TRUE(broker_.Pause());
  int attempts = logs_.Count("<MqttAd> Reconnecting to MQTT broker");
  ASSERT_TRUE(logs_.WaitForCount("<MqttAd> Reconnecting to MQTT broker", attempts + 1, kWait));
  ASSERT_EQ(logs_.Count("<MqttAd> Connection established"), 1) << "reconnected before the pause";
  auto unsubscribed = std::async(std::launch::async, [&] { return transport->Unsubscribe(gone); });
  ASSERT_TRUE(logs_.WaitForText("<MqttAd> Unsubscribing from topic:" + gone, kWait));
  ASSERT_TRUE(broker_.Resume());
  auto result = unsubscribed.get();
  if (!result) {
    // The attempt had not got its connection yet: the record is unchanged.
    EXPECT_TRUE(transport->Subscriptions().contains(gone));
    GTEST_SKIP() << "the unsubscribe came before the handshake: " << result.error().Text();
  }
  ASSERT_TRUE(logs_.WaitForCount("<MqttAd> Connection established", 2, kWait));
  EXPECT_EQ(transport->Subscriptions(), (std::map<std::string, int>{{kept, 1}}));

  // The broker agrees with the record: the unsubscribed topic's message does
  // not come, the one published after it on the kept topic does.
  auto peer = Peer();
  ASSERT_TRUE(peer->Publish(gone, kModeSetJson));
  ASSERT_TRUE(peer->Publish(kept, kModeSetJson));
  auto msg = queue->PopFor(kWait);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->topic, kept);
}

// Stopping while traffic waits for a full queue and starting again leaves
// nothing behind: the reading thread still hands messages to a consumer's
// handler directly.
TEST_F(TransportTest, StopAndStartAgainUnderTrafficKeepsTheDirectHandOver) {
  auto settings = FastSettings();
  settings.max_received_messages = 3;
  settings.receive_ch_timeout = 50ms;
  auto transport = StartedTransport(settings);
  const std::string busy = "pt:j1/mt:cmd/rt:app/rn:busy/ad:1";
  auto full = std::make_shared<MessageCh>(1);
  transport->RegisterChannel("full", full);
  auto peer = Peer();
  std::jthread flood([&](std::stop_token stop) {
    while (!stop.stop_requested()) (void)peer->Publish(busy, kModeSetJson, 0);
  });
  for (int round = 0; round < 10; ++round) {
    ASSERT_OK(transport->Subscribe(busy));
    ASSERT_TRUE(logs_.WaitForCount("<MqttAd> New msg from TOPIC: " + busy, 4 * (round + 1), kWait));
    ASSERT_TRUE(transport->Stop());
    ASSERT_OK(transport->Start());
  }
  flood.request_stop();
  flood.join();
  ASSERT_OK(transport->Unsubscribe(busy));
  transport->UnregisterChannel("full");

  // What the flood left on its way in comes before a marker sent now; the
  // handler's channel must start with nothing queued for it.
  ASSERT_OK(transport->Subscribe(kHandledRoot + "+"));
  auto drain = std::make_shared<MessageCh>(1000);
  transport->RegisterChannel("drain", drain);
  ASSERT_TRUE(peer->Publish(kHandledBase + "marker", kModeSetJson));
  bool marker = false;
  while (!marker) {
    auto m = drain->PopFor(kWait);
    ASSERT_TRUE(m);
    marker = m->addr.service_address == "marker";
  }
  transport->UnregisterChannel("drain");

  auto queue = std::make_shared<MessageCh>(10);
  HandlerCalls handled;
  transport->RegisterChannel("h", queue, Taking([&](const Message& m) { handled.Add(m); }));
  ASSERT_TRUE(peer->Publish(kHandledBase + "direct", kModeSetJson));
  EXPECT_TRUE(handled.WaitCount(1));
  EXPECT_EQ(handled.Seen(), std::vector<std::string>{"direct"});
  EXPECT_EQ(queue->Size(), 0u);
}

// While the broker cannot be reached, at most the set number of
// publications is kept, also after unanswered ones were resent.
TEST_F(TransportTest, TheOutgoingBoundHoldsAfterPublicationsWereResent) {
  auto settings = FastSettings();
  settings.max_buffered_messages = 5;
  settings.min_reconnect_interval = 100ms;
  settings.max_reconnect_interval = 100ms;
  auto transport = StartedTransport(settings);
  const std::string topic = "pt:j1/mt:evt/rt:app/rn:kelvo/ad:1";
  auto send = [&] { return transport->PublishToTopic(topic, NewNullMessage("evt.x", "kelvo")); };

  // Unanswered publications, then a new connection (also a new Start)
  // that sends them again.
  ASSERT_TRUE(broker_.Pause());
  for (int i = 0; i < 4; ++i) ASSERT_OK(send());
  ASSERT_TRUE(transport->Stop());
  ASSERT_TRUE(broker_.Resume());
  ASSERT_OK(transport->Start());
  ASSERT_TRUE(broker_.Pause());
  for (int i = 0; i < 4; ++i) ASSERT_OK(send());
  ASSERT_TRUE(broker_.Kill());
  ASSERT_TRUE(broker_.Start());
  ASSERT_TRUE(logs_.WaitForCount("<MqttAd> Connection established", 3, kWait));
  // Everything answered by now: a marker sent last comes back. It has a
  // topic of its own, as the resent publications may reach the peer after
  // it subscribed; and it may wait behind them for room among those in flight.
  const std::string marker = "pt:j1/mt:evt/rt:app/rn:kelvo/ad:2";
  auto peer = Peer();
  ASSERT_TRUE(peer->Subscribe(marker));
  ASSERT_OK(transport->PublishToTopic(marker, NewNullMessage("evt.x", "kelvo")));
  auto got = peer->WaitMessage(kWait);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->topic, marker);
  // Sent after the broker passed the marker on, so answered after it.
  ASSERT_OK(transport->Subscribe("pt:j1/mt:cmd/rt:app/rn:kelvo/ad:1"));

  ASSERT_TRUE(broker_.Kill());
  ASSERT_TRUE(logs_.WaitForCount("<MqttAd> Connection lost", 2, kWait));
  int accepted = 0;
  for (int i = 0; i < 3 * settings.max_buffered_messages; ++i) accepted += send() ? 1 : 0;
  EXPECT_EQ(accepted, settings.max_buffered_messages);
}

}  // namespace
}  // namespace kelvo::bus
