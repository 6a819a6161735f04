/*
 * Runs blocking requests through a broker and checks what the caller gets back. For each test the
 * fixture starts a broker, connects a transport and subscribes the reply topic; a test then calls
 * SendVexa while, in most cases, a Responder on its own connection and thread decodes the request
 * and publishes answers to the topic named in it. The responder has to be subscribed before the
 * request goes out. Besides answers and error texts, the tests compare elapsed time, captured log
 * lines and the process's thread count, which shows whether a listener thread was left running.
 */
#include "bus/sync_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "testutil/broker.h"
#include "testutil/log_capture.h"
#include "testutil/mqtt_client.h"
#include "testutil/threads.h"

namespace kelvo::bus {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using testutil::Broker;
using testutil::LogCapture;
using testutil::TestMqttClient;

constexpr auto kWait = 15s;
const std::string kRequestTopic = "pt:j1/mt:cmd/rt:app/rn:responder/ad:1";
const std::string kReplyTopic = "pt:j1/mt:rsp/rt:app/rn:requester/ad:1";

// Start tries while n < start_fail_retry_count, beginning at n = 1, so 2 allows exactly one
// attempt; if it fails, Start waits 1 * 1 * 10 ms and gives up.
TransportSettings FastSettings() {
  TransportSettings s;
  s.start_fail_retry_count = 2;
  s.retry_unit = 10ms;
  s.subscribe_timeout = 5s;
  s.connect_timeout = 5s;
  return s;
}

// An MQTT broker drops the older connection when another arrives with the same client ID, so the
// ID is built from the test name and the process ID.
std::string TestClientId() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string("kelvo-sync-") + info->name() + "-" + std::to_string(getpid());
}

VexaMessage Request(std::string value) {
  auto request = NewStringMessage("cmd.test.get", "test", std::move(value));
  // SendVexa does not fill this in, and the responders publish to whatever topic they find here.
  request.response_to_topic = kReplyTopic;
  return request;
}

// The JSON of an answer to `request` carrying `value`.
std::string AnswerJson(const VexaMessage& request, std::string value) {
  // Passing the request last ties the answer to it: its correlation ID becomes the request's uid,
  // which is what the listener compares.
  auto answer = NewStringMessage("evt.test.report", "test", std::move(value), std::nullopt,
                                 std::nullopt, &request);
  return *answer.SerializeToJson();
}

// A peer on its own connection that receives the requests published on
// kRequestTopic and lets `handle` answer each of them.
class Responder {
 public:
  using Handler = std::function<void(const VexaMessage& request, TestMqttClient& peer)>;

  Responder(const std::string& uri, Handler handle) : peer_(uri), handle_(std::move(handle)) {
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(peer_.Connect());
    EXPECT_TRUE(peer_.Subscribe(kRequestTopic));
    thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  }

  int Requests() const { return requests_.load(); }

 private:
  void Run(std::stop_token stop) {
    while (!stop.stop_requested()) {
      // The short wait bounds how long an idle responder takes to notice a stop request, and so
      // how long its destructor blocks.
      auto received = peer_.WaitMessage(50ms);
      if (!received) continue;
      auto decoded = NewMessageFromBytes(received->payload);
      if (!decoded.message) continue;
      // Counted before the handler publishes, so a test that already holds the answer is sure to
      // see its request in Requests().
      ++requests_;
      handle_(*decoded.message, peer_);
    }
  }

  TestMqttClient peer_;
  Handler handle_;
  std::atomic<int> requests_{0};
  std::jthread thread_;  // last: stops and joins before the peer goes away
};

class SyncClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(broker_.Start());
    transport_ =
        NewMqttTransport(broker_.Uri(), TestClientId(), "", "", true, 1, 1, FastSettings());
    auto started = transport_->Start();
    ASSERT_TRUE(started) << started.error().Text();
    transport_->SetDefaultSource("requester");
    client_ = NewSyncClient(transport_);
    // Has to follow Start: on a transport that was never started the subscription fails, and that
    // is only logged.
    client_->AddSubscription(kReplyTopic);
  }

  void TearDown() override {
    // GoogleTest calls TearDown even after a fatal failure in SetUp, so the transport may not
    // exist yet.
    if (transport_) (void)transport_->Stop();
  }

  // Declared first, hence destroyed last: it outlives the broker, transport and client declared
  // below it.
  LogCapture logs_;
  Broker broker_;
  std::shared_ptr<MqttTransport> transport_;
  std::shared_ptr<SyncClient> client_;
};

TEST_F(SyncClientTest, ReturnsTheFirstAnswerToItsRequestAmongOtherTraffic) {
  // Before the answer: a reply to some other request, and a message whose
  // payload cannot be read as an envelope. After it: a second answer with the
  // same correlation ID.
  Responder responder(broker_.Uri(), [](const VexaMessage& request, TestMqttClient& peer) {
    auto other = NewStringMessage("evt.test.report", "test", "other");
    other.correlation_id = "not-" + request.uid;
    EXPECT_TRUE(peer.Publish(request.response_to_topic, *other.SerializeToJson()));
    EXPECT_TRUE(peer.Publish(request.response_to_topic, R"({"props":{"a":1}})"));
    EXPECT_TRUE(peer.Publish(request.response_to_topic, AnswerJson(request, "first")));
    // The listener ends after its first matching offer, so this answer is never handed to the
    // caller.
    EXPECT_TRUE(peer.Publish(request.response_to_topic, AnswerJson(request, "second")));
  });
  auto request = Request("ping");
  // Taken once the responder's thread exists, so that thread does not count as a difference later.
  const std::size_t threads_before = testutil::ThreadCount();

  auto answer = client_->SendVexa(kRequestTopic, request, int64_t{10});

  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->correlation_id, request.uid);
  EXPECT_EQ(answer->type, "evt.test.report");
  EXPECT_EQ(answer->GetStringValue().value_or(""), "first");
  // The listener has been joined, not left behind.
  EXPECT_EQ(testutil::ThreadCountSettledAt(threads_before), threads_before);
  EXPECT_EQ(logs_.CountExact("<SyncClient> Msg listener is started"), 1);
}

TEST_F(SyncClientTest, PublishesTheRequestWithTheDefaultSource) {
  // Declared before the responder, whose thread writes to it and is joined first on the way out.
  // The value is set before the answer is published, so it is ready once SendVexa succeeds.
  std::promise<VexaMessage> seen;
  Responder responder(broker_.Uri(), [&](const VexaMessage& request, TestMqttClient& peer) {
    seen.set_value(request);
    EXPECT_TRUE(peer.Publish(request.response_to_topic, AnswerJson(request, "ok")));
  });
  auto request = Request("ping");

  ASSERT_TRUE(client_->SendVexa(kRequestTopic, request, 10s));

  auto received = seen.get_future().get();
  EXPECT_EQ(received.uid, request.uid);
  EXPECT_EQ(received.type, "cmd.test.get");
  EXPECT_EQ(received.response_to_topic, kReplyTopic);
  EXPECT_EQ(received.source, "requester");
}

TEST_F(SyncClientTest, OverlappingRequestsEachGetTheirOwnAnswer) {
  // Every answer goes to the one reply topic, so each request's queue also
  // sees the answers of the others.
  Responder responder(broker_.Uri(), [](const VexaMessage& request, TestMqttClient& peer) {
    EXPECT_TRUE(peer.Publish(request.response_to_topic,
                             AnswerJson(request, "re:" + request.GetStringValue().value_or(""))));
  });
  // Each queue may see all 4 answers, which still fits its room for 10.
  constexpr int kRequests = 4;
  std::vector<std::future<Result<VexaMessage>>> calls;
  for (int i = 0; i < kRequests; ++i) {
    // The async policy gives each call its own thread; deferred calls would run one by one inside
    // get() and never overlap.
    calls.push_back(std::async(std::launch::async, [this, i] {
      return client_->SendVexa(kRequestTopic, Request(std::to_string(i)), 10s);
    }));
  }
  for (int i = 0; i < kRequests; ++i) {
    auto answer = calls[i].get();
    ASSERT_TRUE(answer) << answer.error().Text();
    EXPECT_EQ(answer->GetStringValue().value_or(""), "re:" + std::to_string(i));
  }
  EXPECT_EQ(responder.Requests(), kRequests);
}

TEST_F(SyncClientTest, TimesOutAfterWholeSecondsWhenNobodyAnswers) {
  auto request = Request("ping");
  const std::size_t threads_before = testutil::ThreadCount();
  const auto start = std::chrono::steady_clock::now();

  auto answer = client_->SendVexa(kRequestTopic, request, int64_t{1});

  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Text(), "request timed out");
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 5s);
  // One second divides evenly, so the log shows "1" without a fraction.
  EXPECT_EQ(logs_.CountExact("<SyncClient> No response from queue for 1"), 1);
  EXPECT_EQ(testutil::ThreadCountSettledAt(threads_before), threads_before);
}

// The maximum is cut to 100 * 365 days, or 3153600000 seconds, and -5 is raised to 0, so the
// second call gives up almost at once.
TEST_F(SyncClientTest, ExtremeTimeoutsNeitherOverflowNorWait) {
  Responder responder(broker_.Uri(), [](const VexaMessage& request, TestMqttClient& peer) {
    // Staying silent on other requests keeps the zero time-out from racing against an answer.
    if (request.GetStringValue().value_or("") == "answer me") {
      EXPECT_TRUE(peer.Publish(request.response_to_topic, AnswerJson(request, "ok")));
    }
  });

  // The longest time-out still waits for the answer instead of wrapping round.
  auto answer =
      client_->SendVexa(kRequestTopic, Request("answer me"), std::numeric_limits<int64_t>::max());
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->GetStringValue().value_or(""), "ok");

  const auto start = std::chrono::steady_clock::now();
  auto negative = client_->SendVexa(kRequestTopic, Request("ignore me"), int64_t{-5});
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Text(), "request timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(SyncClientTest, LateAnswerReachesNobodyAndTheClientGoesOn) {
  TestMqttClient peer(broker_.Uri());
  ASSERT_TRUE(peer.Connect());
  ASSERT_TRUE(peer.Subscribe(kRequestTopic));
  auto first = Request("first");

  auto timed_out = client_->SendVexa(kRequestTopic, first, 200ms);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Text(), "request timed out");
  // 200 ms is not a whole number of seconds, so it is logged as the fraction 0.2.
  EXPECT_EQ(logs_.CountExact("<SyncClient> No response from queue for 0.2"), 1);
  // Shows that the first request did reach the broker: it timed out for want of an answer, not of
  // a publication.
  ASSERT_TRUE(peer.WaitMessage(kWait));

  // The late answer to the first request arrives while the second one waits;
  // the second gets only its own.
  Responder responder(broker_.Uri(), [&](const VexaMessage& request, TestMqttClient& p) {
    // Carries the first request's uid, whose queue is already unregistered; the second listener
    // skips it as a mismatch.
    EXPECT_TRUE(p.Publish(request.response_to_topic, AnswerJson(first, "late")));
    EXPECT_TRUE(p.Publish(request.response_to_topic, AnswerJson(request, "second")));
  });
  client_->Stop();  // has no effect: the transport stays connected
  auto answer = client_->SendVexa(kRequestTopic, Request("second"), 10s);
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(answer->GetStringValue().value_or(""), "second");
}

// The idle transport is never started, so publishing is refused. The 5 s limit, against a time-out
// of 10 s, proves that the call does not wait for an answer.
TEST_F(SyncClientTest, FailsAtOnceWhenTheTransportIsNotConnected) {
  auto idle =
      NewMqttTransport(broker_.Uri(), TestClientId() + "-idle", "", "", true, 1, 1, FastSettings());
  auto client = NewSyncClient(idle);
  const std::size_t threads_before = testutil::ThreadCount();
  const auto start = std::chrono::steady_clock::now();

  auto answer = client->SendVexa(kRequestTopic, Request("ping"), int64_t{10});

  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().Text(), "publishing failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(logs_.Count("<SyncClient> error publishing to topic:"), 1);
  // The listener starts before the publication is tried, so this path has to end and join it too.
  EXPECT_EQ(testutil::ThreadCountSettledAt(threads_before), threads_before);
}

TEST_F(SyncClientTest, AddSubscriptionRecordsTheTopicOrLogsTheFailure) {
  EXPECT_EQ(transport_->Subscriptions().count(kReplyTopic), 1u);
  EXPECT_EQ(logs_.Count("<SyncClient> error subscribing to topic:"), 0);

  auto idle =
      NewMqttTransport(broker_.Uri(), TestClientId() + "-idle", "", "", true, 1, 1, FastSettings());
  auto client = NewSyncClient(idle);
  client->AddSubscription(kReplyTopic);

  // A refused subscription must leave no record behind.
  EXPECT_TRUE(idle->Subscriptions().empty());
  auto messages = logs_.Messages();
  auto it = std::find_if(messages.begin(), messages.end(), [](const std::string& m) {
    return m.starts_with("<SyncClient> error subscribing to topic:");
  });
  ASSERT_NE(it, messages.end());
  // Longer than the bare prefix means that the transport's error text was appended.
  EXPECT_GT(it->size(), std::string("<SyncClient> error subscribing to topic:").size());
}

}  // namespace
}  // namespace kelvo::bus
