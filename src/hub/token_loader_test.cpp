/*
 * Runs the token loader against a broker started for each test, with a fake cloud bridge on a
 * connection of its own. The fake records each request it can decode and hands it to a callback,
 * which decides whether and what to answer, so that tests can produce silence, late answers and
 * bad ones. Results are judged by the returned value, the captured log entries and the broker's
 * log, where the loader is recognised by its client identifier.
 */
#include "hub/token_loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bus/message.h"
#include "hub/endpoints.h"
#include "testutil/broker.h"
#include "testutil/log_capture.h"
#include "testutil/mqtt_client.h"

namespace kelvo::hub {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::Broker;
using testutil::LogCapture;
using testutil::TestMqttClient;

// Spelled out here rather than shared with the loader, so a changed topic there makes the requests
// miss the fake.
const std::string kRequestTopic = "pt:j1/mt:cmd/rt:app/rn:skyrelay/ad:1";
// The resource name "kelvo" from FastConfig() plus the loader's suffix. The searches in the
// broker's log find nothing if the two drift apart.
const std::string kLoaderClientId = "kelvo_hub_token_loader";

// Used by the loader and also by the bare transport in the broker-down test, whose errors are
// compared and so need equal settings.
bus::TransportSettings FastTransport() {
  bus::TransportSettings s;
  s.start_fail_retry_count = 2;
  s.retry_unit = 10ms;
  s.subscribe_timeout = 5s;
  s.connect_timeout = 5s;
  return s;
}

// Counts the non-overlapping occurrences of `text` in `haystack`.
int Occurrences(const std::string& haystack, const std::string& text) {
  int n = 0;
  // The search goes on behind each match, so "aa" counts once in "aaa". The text must not be
  // empty: the position would then stand still and the loop would not end.
  for (auto pos = haystack.find(text); pos != std::string::npos;
       pos = haystack.find(text, pos + text.size())) {
    ++n;
  }
  return n;
}

// Stands in for the hub's cloud-bridge service: receives the token requests
// on its own connection and lets `answer` reply to the n-th one (from 1).
class CloudBridge {
 public:
  using Answer = std::function<void(const bus::VexaMessage& request, int n, TestMqttClient& peer)>;

  // Subscribes before the thread starts and before the constructor returns, so a test has to build
  // the bridge ahead of calling Load().
  CloudBridge(const std::string& uri, Answer answer) : peer_(uri), answer_(std::move(answer)) {
    // EXPECT, because the ASSERT macros contain a return that a constructor does not allow.
    EXPECT_TRUE(peer_.Connect());
    EXPECT_TRUE(peer_.Subscribe(kRequestTopic));
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }

  // Returns a copy made under the lock, as the bridge's thread may still be adding requests.
  std::vector<bus::VexaMessage> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The short wait lets the loop notice a stop request while no messages arrive.
      auto received = peer_.WaitMessage(50ms);
      if (!received) continue;
      auto decoded = bus::NewMessageFromBytes(received->payload);
      // Payloads that cannot be decoded are neither recorded nor counted.
      if (!decoded.message) continue;
      int n;
      {
        // Covers the record and its number but not the callback, so Requests() is not blocked
        // while an answer is being published. The number is the size after adding, which makes the
        // first request 1.
        std::lock_guard lock(mu_);
        requests_.push_back(*decoded.message);
        n = static_cast<int>(requests_.size());
      }
      answer_(*decoded.message, n, peer_);
    }
  }

  TestMqttClient peer_;
  Answer answer_;
  mutable std::mutex mu_;
  std::vector<bus::VexaMessage> requests_;
  std::jthread thread_;  // last: stops before the peer goes away
};

// Publishes `reply` as the answer to `request` on its "resp_to".
void Reply(const bus::VexaMessage& request, bus::VexaMessage reply, TestMqttClient& peer) {
  // The answer names its request by the request's uid.
  reply.correlation_id = request.uid;
  auto json = reply.SerializeToJson();
  // On failure this leaves only Reply(), which runs on the bridge's thread; the test itself goes
  // on and is marked as failed.
  ASSERT_TRUE(json) << json.error().Text();
  EXPECT_TRUE(peer.Publish(request.response_to_topic, *json));
}

bus::VexaMessage TokenReport(std::string token) {
  return bus::NewStringMessage("evt.skyrelay.auth_token_report", "skyrelay", std::move(token));
}

class TokenLoaderTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running without a broker.
  void SetUp() override { ASSERT_TRUE(broker_.Start()); }

  TokenLoaderConfig FastConfig() {
    TokenLoaderConfig c;
    c.resource_name = "kelvo";
    c.broker_address = broker_.Uri();
    // The retry test computes its least duration from this pause and the reply timeout below, so
    // change them together.
    c.pause = 200ms;
    c.reply_timeout = 300ms;
    c.transport = FastTransport();
    return c;
  }

  // Waits until the broker has logged `text` at least `count` times.
  bool BrokerLogged(const std::string& text, int count = 1) {
    // The log is polled because the broker may write a line after Load() has returned; the
    // deadline turns a missing line into a failure instead of a hang.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (Occurrences(broker_.LogText(), text) < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }

  // The loader's connection was opened once and closed again with a proper
  // DISCONNECT.
  void ExpectConnectionClosed() {
    // Waits for the line that ends the connection before counting, since the exact counts below
    // would be too low on an unfinished log.
    EXPECT_TRUE(BrokerLogged("Client " + kLoaderClientId + " disconnected")) << broker_.LogText();
    std::string log = broker_.LogText();
    // A count of 1 rules out a reconnect during the load.
    EXPECT_EQ(Occurrences(log, " as " + kLoaderClientId + " "), 1) << log;
    EXPECT_EQ(Occurrences(log, "Received DISCONNECT from " + kLoaderClientId), 1) << log;
  }

  // Counts the loader's publications on any topic. For an exact number, call it after
  // ExpectConnectionClosed().
  int RequestsPublished() {
    return Occurrences(broker_.LogText(), "Received PUBLISH from " + kLoaderClientId);
  }

  LogCapture logs_;
  Broker broker_;
};

TEST_F(TokenLoaderTest, DefaultsFillTheEmptySettings) {
  // Load() is not called here, so no connection is made and the long default times cost nothing.
  auto loader = NewTokenLoader(TokenLoaderConfig{.resource_name = "kelvo"});
  const TokenLoaderConfig& c = loader->Config();
  EXPECT_EQ(c.broker_address, HubBrokerUri());
  EXPECT_EQ(c.client_id, "kelvo");
  EXPECT_EQ(loader->MqttClientId(), "kelvo_hub_token_loader");
  EXPECT_EQ(c.attempts, 7);
  EXPECT_EQ(c.pause, 30s);
  EXPECT_EQ(c.reply_timeout, 5s);
  EXPECT_TRUE(c.username.empty());
  EXPECT_TRUE(c.password.empty());

  auto given = NewTokenLoader(TokenLoaderConfig{.resource_name = "kelvo",
                                                .broker_address = "tcp://127.0.0.1:1",
                                                .client_id = "hub-7",
                                                .attempts = 2,
                                                .pause = 1s,
                                                .reply_timeout = 2s});
  EXPECT_EQ(given->Config().broker_address, "tcp://127.0.0.1:1");
  // A given client identifier takes the place of the resource name in front of the suffix.
  EXPECT_EQ(given->MqttClientId(), "hub-7_hub_token_loader");
  EXPECT_EQ(given->Config().attempts, 2);
  EXPECT_EQ(given->Config().pause, 1s);
  EXPECT_EQ(given->Config().reply_timeout, 2s);
}

TEST_F(TokenLoaderTest, RetriesUntilTheCloudBridgeAnswers) {
  CloudBridge bridge(broker_.Uri(),
                     [](const bus::VexaMessage& request, int n, TestMqttClient& peer) {
                       // Silence for the first two requests and an answer to the third make three
                       // requests and two pauses.
                       if (n == 3) Reply(request, TokenReport("hub-token-123"), peer);
                     });
  auto loader = NewTokenLoader(FastConfig());
  const auto start = std::chrono::steady_clock::now();

  auto token = loader->Load();

  // At least 2 * 300 ms of waiting and 2 * 200 ms of pauses, 1 s in all, must have passed.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(*token, "hub-token-123");
  // Two requests waited in vain and were each followed by a pause.
  EXPECT_GE(elapsed, 2 * 300ms + 2 * 200ms);

  std::vector<log::Entry> retries;
  for (const auto& e : logs_.Entries()) {
    // Keeps the loader's own entries, so that messages from other components do not disturb the
    // count.
    if (e.message.starts_with("token loader:")) retries.push_back(e);
  }
  ASSERT_EQ(retries.size(), 2u);
  for (const auto& e : retries) {
    EXPECT_EQ(e.level, log::Level::kError);
    EXPECT_EQ(e.message, "token loader: SkyRelay is not responding, retrying in 200ms...");
  }

  // The same request each time, as the cloud-bridge service expects it.
  auto requests = bridge.Requests();
  // Fatal, because the loop below reads requests[0].
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.type, "cmd.skyrelay.get_auth_token");
    EXPECT_EQ(r.service, "skyrelay");
    EXPECT_EQ(r.value_type, "string");
    // The "?" makes a missing value fail; an empty fallback would look like the expected empty
    // string.
    EXPECT_EQ(r.GetStringValue().value_or("?"), "");
    EXPECT_EQ(r.response_to_topic, "pt:j1/mt:rsp/rt:app/rn:kelvo/ad:1");
    EXPECT_EQ(r.source, "kelvo");
    EXPECT_EQ(r.uid, requests[0].uid);
  }
  ExpectConnectionClosed();
}

struct BadReplyCase {
  std::string name;
  std::function<bus::VexaMessage()> reply;
  std::string want_error;
};

class TokenLoaderBadReplyTest : public TokenLoaderTest,
                                public ::testing::WithParamInterface<BadReplyCase> {};

TEST_P(TokenLoaderBadReplyTest, FailsAtOnceWithoutRetrying) {
  const BadReplyCase& c = GetParam();
  CloudBridge bridge(broker_.Uri(), [&](const bus::VexaMessage& request, int,
                                        TestMqttClient& peer) { Reply(request, c.reply(), peer); });
  auto config = FastConfig();
  // Long enough that a slow answer does not become a timeout and a second request, which would
  // break the count of 1 below.
  config.reply_timeout = 5s;

  auto token = NewTokenLoader(config)->Load();

  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Text(), c.want_error);
  EXPECT_FALSE(logs_.Contains("SkyRelay is not responding"));
  ExpectConnectionClosed();
  // Every publication of the loader reached the broker before its DISCONNECT.
  EXPECT_EQ(RequestsPublished(), 1);
}

// Two cases have the wrong type and two the right type with a value that is not a string. The
// error report's value is a string, yet it fails on its type, which is checked first. Each case's
// name becomes part of the test's name, so it must be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Replies, TokenLoaderBadReplyTest,
    ::testing::Values(
        BadReplyCase{"WrongType",
                     [] { return bus::NewStringMessage("evt.skyrelay.other", "skyrelay", "t"); },
                     "token loader: wrong message type receiced, expected "
                     "evt.skyrelay.auth_token_report, got evt.skyrelay.other"},
        BadReplyCase{"ErrorReport",
                     [] { return bus::NewStringMessage("evt.error.report", "skyrelay", "boom"); },
                     "token loader: wrong message type receiced, expected "
                     "evt.skyrelay.auth_token_report, got evt.error.report"},
        BadReplyCase{
            "NumberValue",
            [] { return bus::NewFloatMessage("evt.skyrelay.auth_token_report", "skyrelay", 42); },
            "token loader: wrong message format: wrong value type. expected string, got "
            "42"},
        BadReplyCase{
            "NoValue",
            [] { return bus::NewNullMessage("evt.skyrelay.auth_token_report", "skyrelay"); },
            "token loader: wrong message format: wrong value type. expected string, got "
            "<nil>"}),
    [](const auto& info) { return info.param.name; });

// No bridge runs, so all 3 requests time out. Only the first 2 are followed by a pause and its log
// entry; the third ends the load.
TEST_F(TokenLoaderTest, GivesUpAfterTheLastAttemptWithItsFailure) {
  auto config = FastConfig();
  config.attempts = 3;
  config.pause = 50ms;

  auto token = NewTokenLoader(config)->Load();

  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Text(), "token loader: failed to retrieve hub token: request timed out");
  EXPECT_EQ(logs_.CountExact("token loader: SkyRelay is not responding, retrying in 50ms..."), 2);
  ExpectConnectionClosed();
  EXPECT_EQ(RequestsPublished(), 3);
}

TEST_F(TokenLoaderTest, BrokerDownFailsWithTheStartError) {
  auto config = FastConfig();
  // The configuration keeps the address of the stopped broker, where nothing answers any more.
  ASSERT_TRUE(broker_.Stop());
  // What the transport alone reports for the same broker.
  auto probe =
      bus::NewMqttTransport(config.broker_address, "probe", "", "", true, 1, 1, config.transport);
  auto probe_error = probe->Start();
  ASSERT_FALSE(probe_error);

  auto token = NewTokenLoader(config)->Load();

  ASSERT_FALSE(token);
  EXPECT_EQ(token.error().Message(), "token loader: failed to start MQTT");
  // Fatal, as the next line dereferences the cause.
  ASSERT_NE(token.error().Cause(), nullptr);
  // Compared with the probe's error instead of a fixed text, which keeps the test independent of
  // the transport's wording.
  EXPECT_EQ(token.error().Cause()->Text(), probe_error.error().Text());
  EXPECT_FALSE(logs_.Contains("SkyRelay is not responding"));
}

}  // namespace
}  // namespace kelvo::hub
