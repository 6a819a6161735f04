/*
 * Exercises the router end to end through an MQTT broker. A test client publishes a command, the
 * transport under test delivers it to the router's queue, voters pick the routes, and the
 * handler's reply or error report travels back through the broker to the same client. The broker
 * is shared by a test suite, while transport, client and router belong to a single test. Handlers
 * run on other threads, so tests steer them with gates and guard or make atomic what they record.
 * Proof that nothing was published comes from sending a marker command and expecting its answer
 * next, which relies on a router with one worker.
 */
#include "router/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bus/transport.h"
#include "testutil/broker.h"
#include "testutil/log_capture.h"
#include "testutil/mqtt_client.h"

namespace kelvo::router {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using ProcessResult = Result<std::optional<bus::VexaMessage>>;

// Upper bound for waits that should succeed. It is reached only when something is wrong, so a
// generous value costs passing tests nothing.
constexpr auto kWait = 10s;
// Each command topic has a partner that differs only in mt:evt instead of mt:cmd. The partner is
// where a reply or error report is expected when the request names no response topic.
constexpr char kDeviceTopic[] = "pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:1";
constexpr char kDeviceEvtTopic[] = "pt:j1/mt:evt/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:1";
constexpr char kAdapterTopic[] = "pt:j1/mt:cmd/rt:ad/rn:kelvo/ad:1";
constexpr char kAdapterEvtTopic[] = "pt:j1/mt:evt/rt:ad/rn:kelvo/ad:1";
// Lies under mt:rsp, which the client subscribes to in SetUp; a response topic outside its two
// subscriptions would never reach Next.
constexpr char kRespTo[] = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";

std::string Field(const log::Entry& entry, const std::string& key) {
  for (const auto& f : entry.fields) {
    if (f.key == key) return f.value;
  }
  // A placeholder naming the key tells an absent field from one logged with an empty value, and
  // shows up readably in a failed comparison.
  return "<missing " + key + ">";
}

// A received publication with its envelope read back.
struct Published {
  std::string topic;
  // The raw text is kept beside the decoded envelope because some checks depend on how a key is
  // written, such as an explicit null or a key left out.
  std::string json;
  bus::VexaMessage message;
};

// Handlers made from lambdas, with the processor's signature spelled once.
std::shared_ptr<MessageHandler> Handler(std::function<ProcessResult(const bus::Message&)> fn) {
  // Passes no handler options. Tests that need silent errors or a shared lock call
  // NewMessageHandler themselves.
  return NewMessageHandler(std::move(fn));
}

// Builds a reply with the request's service and no correlation ID of its own, so tests can expect
// the router to fill in the request's uid. The request must have an envelope, as payload is
// dereferenced unchecked.
ProcessResult ReplyTo(const bus::Message& request, std::string type) {
  return bus::NewNullMessage(std::move(type), request.payload->service);
}

// Answers "cmd.marker.ping" with "evt.marker.pong". With a single worker a
// marker's answer shows that every message sent before it is done with.
Routing MarkerRoute() {
  return NewRouting(Handler([](const bus::Message& m) { return ReplyTo(m, "evt.marker.pong"); }),
                    ForType("cmd.marker.ping"));
}

// Gives each test its own started transport, connected client and, through StartRouter, a router.
// Fixtures derived from this one are separate suites, so each of them starts and deletes its own
// broker, one after the other, through the same static pointer.
class RouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    broker_ = new testutil::Broker();
    ASSERT_TRUE(broker_->Start());
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(broker_, nullptr);
    // Checked before each test, so a broker that ended during an earlier test is reported here and
    // not as a puzzling missing reply later.
    ASSERT_TRUE(broker_->Running());
    // Gives every transport in this process a different client ID, router-test-1, router-test-2
    // and so on. An MQTT broker disconnects an existing client when another connects under the
    // same ID.
    static std::atomic<int> counter{0};
    bus::TransportSettings settings;
    settings.receive_ch_timeout = 500ms;
    transport_ = bus::NewMqttTransport(broker_->Uri(), "router-test-" + std::to_string(++counter),
                                       "", "", true, 1, 1, settings);
    transport_->SetDefaultSource("kelvo");
    ASSERT_TRUE(transport_->Start());
    // Every command, whatever its payload type.
    ASSERT_TRUE(transport_->Subscribe("+/mt:cmd/#"));

    client_ = std::make_unique<testutil::TestMqttClient>(broker_->Uri());
    ASSERT_TRUE(client_->Connect());
    // The client listens to events and responses but not to commands, so the requests it publishes
    // itself do not come back and get mistaken for replies.
    ASSERT_TRUE(client_->Subscribe("pt:j1/mt:evt/#"));
    ASSERT_TRUE(client_->Subscribe("pt:j1/mt:rsp/#"));
  }

  // Also runs after a fatal failure in SetUp, hence the null checks. The router goes first because
  // its queue is registered with the transport. A test may already have stopped either one, so the
  // results are discarded.
  void TearDown() override {
    if (router_) (void)router_->Stop();
    router_.reset();
    client_.reset();
    if (transport_) (void)transport_->Stop();
  }

  // Starts a router on the test's transport and keeps it in router_ for TearDown. An empty option
  // list leaves the defaults of 10 queue places and 5 workers.
  std::shared_ptr<Router> StartRouter(std::vector<Routing> routes,
                                      std::vector<Option> options = {}) {
    router_ = NewRouter(transport_, "main_router", std::move(routes));
    // Must come before Start, because options only take effect at the next start.
    router_->WithOptions(std::move(options));
    auto status = router_->Start();
    // The streamed part is evaluated only when the expectation fails, so error() is not asked for
    // on a successful status.
    EXPECT_TRUE(status.has_value()) << status.error().Text();
    return router_;
  }

  // Publishes a request and returns its envelope.
  bus::VexaMessage Send(const std::string& topic, std::string type,
                        std::string service = "water_heater", std::string resp_to = "") {
    auto request = bus::NewStringMessage(std::move(type), std::move(service), "eco");
    request.response_to_topic = std::move(resp_to);
    request.source = "tester";
    auto json = request.SerializeToJson();
    EXPECT_TRUE(json.has_value());
    EXPECT_TRUE(client_->Publish(topic, json.value_or("")));
    // Callers compare the uid of this envelope with the correlation ID of what comes back, so it
    // has to be the very envelope that was published.
    return request;
  }

  // Waits up to kWait for the next publication. Both a timeout and an unreadable envelope give
  // nullopt, but the unreadable one also records a failure showing the payload.
  std::optional<Published> Next() {
    auto received = client_->WaitMessage(kWait);
    if (!received) return std::nullopt;
    auto decoded = bus::NewMessageFromBytes(received->payload);
    EXPECT_NE(decoded.message, nullptr) << received->payload;
    if (!decoded.message) return std::nullopt;
    return Published{received->topic, received->payload, *decoded.message};
  }

  // Sends a marker and expects its answer to be the next publication.
  void ExpectMarkerNext() {
    // Any unexpected earlier publication would be returned by Next in place of the marker's answer
    // and fail the type check. The router needs MarkerRoute among its routes, and one worker if
    // the answer is to prove that earlier messages are finished.
    auto marker = Send(kAdapterTopic, "cmd.marker.ping", "kelvo");
    auto next = Next();
    ASSERT_TRUE(next.has_value()) << "no marker answer";
    EXPECT_EQ(next->message.type, "evt.marker.pong") << next->json;
    EXPECT_EQ(next->message.correlation_id, marker.uid);
  }

  // Static because the suite-level setup and teardown run without a fixture object.
  static testutil::Broker* broker_;
  std::shared_ptr<bus::MqttTransport> transport_;
  std::unique_ptr<testutil::TestMqttClient> client_;
  std::shared_ptr<Router> router_;
};

testutil::Broker* RouterTest::broker_ = nullptr;

// Offers one message to three routes. For cmd.mode.set on water_heater the first matches by
// service and type, the second is refused by its type, and the third matches through the prefix
// water_. Two replies are therefore expected, in route order.
TEST_F(RouterTest, EveryAcceptingRouteRunsInOrderAndEachReplyIsPublished) {
  std::mutex mu;
  std::vector<std::string> ran;
  auto record = [&](std::string name) {
    std::lock_guard lock(mu);
    ran.push_back(std::move(name));
  };
  StartRouter({
      NewRouting(Handler([&](const bus::Message& m) {
                   record("first");
                   return ReplyTo(m, "evt.mode.report");
                 }),
                 ForService("water_heater"), ForType("cmd.mode.set")),
      NewRouting(Handler([&](const bus::Message&) -> ProcessResult {
                   record("not matching");
                   return std::nullopt;
                 }),
                 ForService("water_heater"), ForType("cmd.setpoint.set")),
      NewRouting(Handler([&](const bus::Message&) -> ProcessResult {
                   record("second");
                   auto reply = bus::NewNullMessage("evt.setpoint.report", "water_heater");
                   // A correlation ID chosen by the handler must survive. The first route's reply
                   // leaves it unset and is expected to carry the request's uid.
                   reply.correlation_id = "kept-corid";
                   return reply;
                 }),
                 ForServicePrefix("water_"), ForType("cmd.mode.set")),
  });

  auto request = Send(kDeviceTopic, "cmd.mode.set");
  auto first = Next();
  auto second = Next();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());

  EXPECT_EQ(first->topic, kDeviceEvtTopic);
  EXPECT_EQ(first->message.type, "evt.mode.report");
  EXPECT_EQ(first->message.correlation_id, request.uid);
  EXPECT_EQ(first->message.source, "kelvo");
  EXPECT_EQ(second->topic, kDeviceEvtTopic);
  EXPECT_EQ(second->message.type, "evt.setpoint.report");
  EXPECT_EQ(second->message.correlation_id, "kept-corid");
  // The handlers write ran on a router thread. Each records its name before returning its reply,
  // so once both replies have arrived both entries are there.
  std::lock_guard lock(mu);
  EXPECT_THAT(ran, ElementsAre("first", "second"));
}

TEST_F(RouterTest, ReplyThatSharesTheRequestEnvelopeLeavesTheRequestAlone) {
  // An echo handler hands back the very envelope every consumer shares; the
  // router must fill in its correlation ID on a copy.
  std::shared_ptr<bus::VexaMessage> seen;
  std::mutex mu;
  // Implements the interface directly because functions given to NewMessageHandler return an
  // envelope by value and could not hand back the shared pointer itself. A local struct cannot use
  // the test's local variables, so it gets pointers to them.
  struct Echo : MessageHandler {
    std::shared_ptr<bus::VexaMessage>* seen;
    std::mutex* mu;
    std::optional<bus::Message> Handle(const bus::Message& m) override {
      std::lock_guard lock(*mu);
      *seen = m.payload;
      return bus::Message{"", ResponseAddress(m.addr), m.payload, ""};
    }
  };
  auto handler = std::make_shared<Echo>();
  handler->seen = &seen;
  handler->mu = &mu;
  StartRouter({NewRouting(handler, ForType("cmd.echo"))});

  auto request = Send(kAdapterTopic, "cmd.echo", "kelvo");
  auto reply = Next();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->topic, kAdapterEvtTopic);
  EXPECT_EQ(reply->message.correlation_id, request.uid);
  std::lock_guard lock(mu);
  ASSERT_NE(seen, nullptr);
  // The published reply carried the request's uid, yet the shared envelope still has an empty
  // correlation ID, so the value was not written into it.
  EXPECT_EQ(seen->correlation_id, "");
}

// One row per combination: fails chooses an error report over a reply, and with_resp_to decides
// whether the request names a response topic. The name becomes the test's name suffix.
struct DestinationCase {
  const char* name;
  bool fails;
  bool with_resp_to;
  const char* topic;
  const char* want_topic;
};

class RouterDestinationTest : public RouterTest,
                              public ::testing::WithParamInterface<DestinationCase> {};

// Checks that replies and error reports follow the same rule for their destination. A request
// naming kRespTo is answered there; otherwise a command on mt:cmd is answered on the same address
// with mt:evt.
TEST_P(RouterDestinationTest, ReplyAndReportGoToRespToElseToEventAddress) {
  const auto& c = GetParam();
  StartRouter({NewRouting(Handler([&](const bus::Message& m) -> ProcessResult {
                            if (c.fails) return Fail("controller: write failed");
                            return ReplyTo(m, "evt.state.report");
                          }),
                          ForType("cmd.state.get")),
               MarkerRoute()},
              {WithConcurrency(1)});

  auto request = Send(c.topic, "cmd.state.get", "water_heater", c.with_resp_to ? kRespTo : "");
  auto got = Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->topic, c.want_topic);
  EXPECT_EQ(got->message.type, c.fails ? "evt.error.report" : "evt.state.report");
  EXPECT_EQ(got->message.correlation_id, request.uid);
  ExpectMarkerNext();  // published once, nowhere else
}

// The last row shows that the event address is derived for rt:app in the same way as for devices
// and adapters.
INSTANTIATE_TEST_SUITE_P(
    Destinations, RouterDestinationTest,
    ::testing::Values(
        DestinationCase{"ReplyToRespTo", false, true, kDeviceTopic, kRespTo},
        DestinationCase{"ReplyToEvent", false, false, kDeviceTopic, kDeviceEvtTopic},
        DestinationCase{"ReportToRespTo", true, true, kAdapterTopic, kRespTo},
        DestinationCase{"ReportToEvent", true, false, kAdapterTopic, kAdapterEvtTopic},
        DestinationCase{"AppReplyToEvent", false, false, "pt:j1/mt:cmd/rt:app/rn:kelvo/ad:1",
                        "pt:j1/mt:evt/rt:app/rn:kelvo/ad:1"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReportCase {
  const char* name;
  const char* topic;
  const char* want_topic;
  // Whether the report's JSON must contain the skip storage strategy. It is expected for the
  // device address and must be absent for the adapter address.
  bool storage_skip;
};

class RouterErrorReportTest : public RouterTest,
                              public ::testing::WithParamInterface<ReportCase> {};

TEST_P(RouterErrorReportTest, PublishesErrorReport) {
  const auto& c = GetParam();
  StartRouter({NewRouting(Handler([](const bus::Message&) -> ProcessResult {
                            // The two parts are joined with a colon, giving "water_heater: mode is
                            // unsupported: turbo", the text expected both in the report's msg
                            // property and in the log's error field.
                            return Fail("water_heater", Error("mode is unsupported: turbo"));
                          }),
                          ForService("water_heater"), ForType("cmd.mode.set"))});
  // Has to exist before the request is sent, or the handler's log entry could be written before
  // anything captures it.
  testutil::LogCapture logs;

  auto request = Send(c.topic, "cmd.mode.set");
  auto got = Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->topic, c.want_topic);
  const auto& m = got->message;
  EXPECT_EQ(m.type, "evt.error.report");
  EXPECT_EQ(m.service, "water_heater");
  EXPECT_EQ(m.value_type, "string");
  EXPECT_EQ(m.GetStringValue().value_or(""), "failed to process incoming message");
  ASSERT_TRUE(m.properties.has_value());
  // ElementsAre also fixes the number of entries, so a fifth property would fail the test just as
  // a missing one would.
  EXPECT_THAT(*m.properties,
              ElementsAre(Pair("cmd_service", "water_heater"), Pair("cmd_topic", c.topic),
                          Pair("cmd_type", "cmd.mode.set"),
                          Pair("msg", "water_heater: mode is unsupported: turbo")));
  // Looks at the raw text, where an explicit null can be told from a key that is not there.
  EXPECT_THAT(got->json, HasSubstr("\"tags\":null"));
  EXPECT_EQ(m.correlation_id, request.uid);
  EXPECT_EQ(m.source, "kelvo");
  EXPECT_EQ(m.version, "1");
  EXPECT_FALSE(m.uid.empty());
  // The report has an identity of its own; only its correlation ID repeats the request's uid.
  EXPECT_NE(m.uid, request.uid);
  if (c.storage_skip) {
    EXPECT_THAT(got->json, HasSubstr("\"storage\":{\"strategy\":\"skip\"}"));
  } else {
    EXPECT_THAT(got->json, ::testing::Not(HasSubstr("\"storage\"")));
  }

  // Waits instead of looking once, so the test does not depend on whether the report is published
  // before or after the entry is logged.
  ASSERT_TRUE(logs.WaitForText("handler failed to process incoming message", kWait));
  for (const auto& e : logs.Entries()) {
    if (e.message != "handler failed to process incoming message") continue;
    EXPECT_EQ(e.level, log::Level::kError);
    EXPECT_EQ(Field(e, "error"), "water_heater: mode is unsupported: turbo");
    EXPECT_EQ(Field(e, "topic"), c.topic);
    EXPECT_EQ(Field(e, "service"), "water_heater");
    EXPECT_EQ(Field(e, "type"), "cmd.mode.set");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Reports, RouterErrorReportTest,
    ::testing::Values(ReportCase{"Device", kDeviceTopic, kDeviceEvtTopic, true},
                      ReportCase{"Adapter", kAdapterTopic, kAdapterEvtTopic, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A failing handler with silent errors must still log the failure but send no report. The single
// worker makes the marker's answer proof that nothing was published for the failed message.
TEST_F(RouterTest, SilentErrorHandlerLogsAndPublishesNothing) {
  auto silent =
      NewMessageHandler([](const bus::Message&) -> ProcessResult { return Fail("reset failed"); },
                        WithSilentErrors());
  StartRouter({NewRouting(silent, ForType("evt.gateway.factory_reset")), MarkerRoute()},
              {WithConcurrency(1)});
  testutil::LogCapture logs;

  // The type starts with evt, but the topic is a command topic because the transport is subscribed
  // to commands only. The route looks at the type, not at the topic.
  Send(kAdapterTopic, "evt.gateway.factory_reset", "gateway");
  ExpectMarkerNext();
  ASSERT_TRUE(logs.WaitForText("handler failed to process incoming message", kWait));
  // One local copy, so that begin and end belong to the same container.
  auto entries = logs.Entries();
  auto it = std::find_if(entries.begin(), entries.end(), [](const log::Entry& e) {
    return e.message == "handler failed to process incoming message";
  });
  ASSERT_NE(it, entries.end());
  EXPECT_EQ(Field(*it, "error"), "reset failed");
  EXPECT_EQ(Field(*it, "topic"), kAdapterTopic);
  EXPECT_EQ(Field(*it, "service"), "gateway");
  EXPECT_EQ(Field(*it, "type"), "evt.gateway.factory_reset");
}

// Lets a handler block until the test releases it, and tells the test when
// the handler got there.
class Gate {
 public:
  // Called by the handler: announces its arrival and waits for release.
  bool Pass() {
    std::unique_lock lock(mu_);
    arrived_ = true;
    cv_.notify_all();
    // The predicate makes the order harmless: if Open came first, Pass returns at once. The limit
    // turns a forgotten Open into a false result instead of a hang.
    return cv_.wait_for(lock, kWait, [&] { return open_; });
  }
  bool WaitArrived() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return arrived_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Neither flag is ever reset, so a gate serves for one meeting; once open it stays open for
  // later calls.
  bool arrived_ = false;
  bool open_ = false;
};

class RouterLockTest : public RouterTest, public ::testing::WithParamInterface<bool> {};

// Two handlers share one locker. While the first is held at the gate, the second must be refused
// with an error report and never run its function. The parameter makes the first succeed or fail,
// since the lock has to be released in both cases.
TEST_P(RouterLockTest, LockedHandlerIsRefusedWhileAnotherRunsAndLockIsFreeAfter) {
  const bool first_fails = GetParam();
  auto locker = NewMessageHandlerLocker();
  Gate gate;
  std::atomic<int> second_calls{0};
  StartRouter({
      NewRouting(NewMessageHandler(
                     [&](const bus::Message& m) -> ProcessResult {
                       if (!gate.Pass()) return Fail("gate never opened");
                       if (first_fails) return Fail("configuration failed");
                       return ReplyTo(m, "evt.config.report");
                     },
                     WithExternalLock(locker)),
                 ForType("cmd.config.set")),
      NewRouting(NewMessageHandler(
                     [&](const bus::Message& m) -> ProcessResult {
                       ++second_calls;
                       return ReplyTo(m, "evt.app.uninstall_report");
                     },
                     WithExternalLock(locker)),
                 ForType("cmd.app.uninstall")),
  });

  auto first = Send(kAdapterTopic, "cmd.config.set", "kelvo");
  ASSERT_TRUE(gate.WaitArrived());

  // The first handler is known to hold the lock by now. The default of five workers leaves others
  // free to take this message and report the refusal while the gate is still closed.
  auto refused = Send(kAdapterTopic, "cmd.app.uninstall", "kelvo");
  auto report = Next();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->topic, kAdapterEvtTopic);
  EXPECT_EQ(report->message.type, "evt.error.report");
  EXPECT_EQ(report->message.correlation_id, refused.uid);
  ASSERT_TRUE(report->message.properties.has_value());
  EXPECT_EQ(report->message.properties->at("msg"),
            "another operation is already running, skipping message");
  EXPECT_EQ(second_calls.load(), 0);

  gate.Open();
  auto first_done = Next();
  ASSERT_TRUE(first_done.has_value());
  EXPECT_EQ(first_done->message.correlation_id, first.uid);
  EXPECT_EQ(first_done->message.type, first_fails ? "evt.error.report" : "evt.config.report");

  // Sent only after the first result has arrived, so the lock must already be free by the time
  // that result is published.
  auto accepted = Send(kAdapterTopic, "cmd.app.uninstall", "kelvo");
  auto done = Next();
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->message.type, "evt.app.uninstall_report");
  EXPECT_EQ(done->message.correlation_id, accepted.uid);
  EXPECT_EQ(second_calls.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(FirstOutcome, RouterLockTest, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? "FirstFails" : "FirstSucceeds";
                         });

// A way to throw, the place to throw from, and the complete log text expected for it.
struct CrashCase {
  const char* name;
  bool in_voter;
  std::function<void()> crash;
  const char* want_log;
};

class RouterCrashTest : public RouterTest, public ::testing::WithParamInterface<CrashCase> {};

// A throw must end the routing of its own message and nothing else: no reply or report, no later
// route, but a worker that still answers the marker.
TEST_P(RouterCrashTest, CrashIsContainedToItsMessage) {
  const auto& c = GetParam();
  std::atomic<int> later_route_calls{0};
  // Asked after ForType("cmd.crash"), and voting ends at the first refusal, so marker messages
  // never reach this voter. When it throws, the handler behind it is not run.
  auto crash_voter = std::make_shared<MessageVoterFn>([&](const bus::Message&) {
    if (c.in_voter) c.crash();
    return true;
  });
  StartRouter({NewRouting(Handler([&](const bus::Message&) -> ProcessResult {
                            c.crash();
                            return std::nullopt;
                          }),
                          ForType("cmd.crash"), crash_voter),
               NewRouting(Handler([&](const bus::Message& m) {
                            ++later_route_calls;
                            return ReplyTo(m, "evt.crash.survived");
                          }),
                          ForType("cmd.crash")),
               MarkerRoute()},
              {WithConcurrency(1)});
  testutil::LogCapture logs;

  Send(kDeviceTopic, "cmd.crash", "water_heater");
  // Nothing published for the crashed message; the only worker goes on.
  ExpectMarkerNext();
  // This route also accepts cmd.crash, so zero calls show that the exception cut the route list
  // short. Reading it after the marker is sound because the one worker has finished the crashed
  // message.
  EXPECT_EQ(later_route_calls.load(), 0);

  ASSERT_TRUE(logs.WaitForText("message router: panic occurred while processing message: ", kWait));
  auto entries = logs.Entries();
  auto it = std::find_if(entries.begin(), entries.end(), [](const log::Entry& e) {
    return e.message.starts_with("message router: panic occurred while processing message: ");
  });
  ASSERT_NE(it, entries.end());
  EXPECT_EQ(it->level, log::Level::kError);
  EXPECT_EQ(it->message, c.want_log);
  EXPECT_EQ(Field(*it, "topic"), kDeviceTopic);
  EXPECT_EQ(Field(*it, "service"), "water_heater");
  EXPECT_EQ(Field(*it, "type"), "cmd.crash");
  // An exception is reported under its own text and not as an ordinary handler failure, which is
  // what a returned Fail would log.
  EXPECT_EQ(logs.Count("handler failed to process incoming message"), 0);
}

// An int has no what() text, so the log names its type instead: throw 42 gives "exception of type
// int". The standard exceptions contribute their message.
INSTANTIATE_TEST_SUITE_P(
    Crashes, RouterCrashTest,
    ::testing::Values(
        CrashCase{"StdException", false, [] { throw std::runtime_error("index out of range"); },
                  "message router: panic occurred while processing message: index out of range"},
        CrashCase{"NonStdException", false, [] { throw 42; },
                  "message router: panic occurred while processing message: exception of type "
                  "int"},
        CrashCase{"InVoter", true, [] { throw std::logic_error("voter broke"); },
                  "message router: panic occurred while processing message: voter broke"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RouterTest, MessageWithoutEnvelopeMatchesNoRoute) {
  std::mutex mu;
  std::vector<std::string> seen;
  // This route has no voters and so accepts whatever it is offered. It can only miss a message if
  // the router withholds it, and its list should end up with the marker alone.
  StartRouter({NewRouting(Handler([&](const bus::Message& m) -> ProcessResult {
                 std::lock_guard lock(mu);
                 seen.push_back(m.payload ? m.payload->type : "<no envelope>");
                 return std::nullopt;
               })),
               MarkerRoute()},
              {WithConcurrency(1)});

  // An unknown payload type is passed on as raw bytes; undecodable "props"
  // leave no envelope at all.
  ASSERT_TRUE(client_->Publish("pt:bin/mt:cmd/rt:ad/rn:kelvo/ad:1", std::string("\x01\x02\x03")));
  ASSERT_TRUE(client_->Publish(
      kAdapterTopic,
      R"({"type":"cmd.x","serv":"kelvo","val_t":"null","props":{"a":1},"ver":"1","uid":"u1"})"));
  ExpectMarkerNext();
  std::lock_guard lock(mu);
  EXPECT_THAT(seen, ElementsAre("cmd.marker.ping"));
}

TEST_F(RouterTest, StartAndStopRefuseWrongStateAndRouterRestarts) {
  // Kept in a local variable, so TearDown does not touch it and the test decides every start and
  // stop itself.
  auto router = NewRouter(transport_, "main_router", {MarkerRoute()});
  // The router itself is returned, which allows chaining; no copy with other settings is made.
  EXPECT_EQ(router->WithOptions(WithConcurrency(1), WithBuffer(3)), router);

  // A router that was never started counts as not running, with the same error as one stopped
  // twice.
  auto stopped = router->Stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Text(),
            "message router: cannot be stopped as it is already not running");

  ASSERT_TRUE(router->Start().has_value());
  auto again = router->Start();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "message router: cannot be started as it is already running");
  ExpectMarkerNext();  // the failed second start changed nothing

  ASSERT_TRUE(router->Stop().has_value());
  auto stopped_again = router->Stop();
  ASSERT_FALSE(stopped_again.has_value());
  EXPECT_EQ(stopped_again.error().Text(),
            "message router: cannot be stopped as it is already not running");

  // Stopping is not final: the same object registers its queue again and serves messages with the
  // options given earlier.
  ASSERT_TRUE(router->Start().has_value());
  ExpectMarkerNext();
  ASSERT_TRUE(router->Stop().has_value());
}

TEST_F(RouterTest, StopWaitsForMessageInProgress) {
  Gate gate;
  std::atomic<bool> finished{false};
  StartRouter({NewRouting(Handler([&](const bus::Message&) -> ProcessResult {
                            gate.Pass();
                            finished = true;
                            return std::nullopt;
                          }),
                          ForType("cmd.slow"))});
  Send(kAdapterTopic, "cmd.slow", "kelvo");
  // Without this wait Stop could find the message still queued and drop it, and the handler would
  // never run.
  ASSERT_TRUE(gate.WaitArrived());

  // Runs on another thread because Stop is expected to block until the gate opens, and this thread
  // has to open it.
  auto stop = std::async(std::launch::async, [&] { return router_->Stop(); });
  EXPECT_EQ(stop.wait_for(200ms), std::future_status::timeout)
      << "Stop returned while a handler was still running";
  gate.Open();
  ASSERT_EQ(stop.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(stop.get().has_value());
  // The handler sets the flag after the gate, so seeing it here shows that Stop did not return
  // before the handler was through.
  EXPECT_TRUE(finished.load());
  // The router is already stopped; dropping it leaves TearDown nothing to stop.
  router_.reset();
}

class RouterPublishFailureTest : public RouterTest, public ::testing::WithParamInterface<bool> {};

// Holds the handler at the gate while the transport is stopped, so the reply is produced when it
// can no longer be published. The parameter covers both destinations, response topic and event
// address.
TEST_P(RouterPublishFailureTest, UnpublishableReplyIsLoggedAndDropped) {
  const bool with_resp_to = GetParam();
  Gate gate;
  std::atomic<int> after{0};
  StartRouter({NewRouting(Handler([&](const bus::Message& m) -> ProcessResult {
                            gate.Pass();
                            return ReplyTo(m, "evt.late.report");
                          }),
                          ForType("cmd.late")),
               NewRouting(Handler([&](const bus::Message&) -> ProcessResult {
                            ++after;
                            return std::nullopt;
                          }),
                          ForType("cmd.late"))});
  testutil::LogCapture logs;

  auto request = Send(kDeviceTopic, "cmd.late", "water_heater", with_resp_to ? kRespTo : "");
  ASSERT_TRUE(gate.WaitArrived());
  ASSERT_TRUE(transport_->Stop().has_value());  // the reply has nowhere to go now
  gate.Open();

  ASSERT_TRUE(logs.WaitForText("failed to publish response", kWait));
  auto entries = logs.Entries();
  auto it = std::find_if(entries.begin(), entries.end(), [](const log::Entry& e) {
    return e.message == "failed to publish response";
  });
  ASSERT_NE(it, entries.end());
  EXPECT_EQ(it->level, log::Level::kError);
  EXPECT_NE(Field(*it, "error"), "");
  // The log names the destination the reply was meant for, so the choice of address is made even
  // though publishing fails.
  EXPECT_EQ(Field(*it, "topic"), with_resp_to ? kRespTo : kDeviceEvtTopic);
  EXPECT_THAT(Field(*it, "message"), HasSubstr("\"type\":\"evt.late.report\""));
  // The correlation ID was not set by the handler, so its presence shows that the reply was
  // completed before the attempt to publish.
  EXPECT_THAT(Field(*it, "message"), HasSubstr("\"corid\":\"" + request.uid + "\""));
  // The failure ends neither the message's routing nor the router.
  ASSERT_TRUE(router_->Stop().has_value());
  // Stop has waited for the message in progress, so the count is final: the second route ran
  // although the first one's reply was lost.
  EXPECT_EQ(after.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Destinations, RouterPublishFailureTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "RespTo" : "Event"; });

TEST_F(RouterTest, StopFromOwnHandlerNeitherHangsNorCrashes) {
  // The router owns the handler, so a shared pointer captured in the lambda would form a cycle and
  // keep the router alive for good.
  std::weak_ptr<Router> self;
  StartRouter({NewRouting(Handler([&](const bus::Message& m) -> ProcessResult {
                            auto router = self.lock();
                            if (!router) return Fail("router gone");
                            auto stopped = router->Stop();
                            if (!stopped) return Fail(stopped.error());
                            return ReplyTo(m, "evt.stopped.report");
                          }),
                          ForType("cmd.stop"))});
  // Set after StartRouter, since no router exists while the lambda is being built, and before
  // Send, since the handler reads it as soon as the message arrives.
  self = router_;

  auto request = Send(kAdapterTopic, "cmd.stop", "kelvo");
  // The reply still gets published although the router has been stopped, because the handler's own
  // message finishes after Stop returns.
  auto got = Next();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->message.type, "evt.stopped.report") << got->json;
  EXPECT_EQ(got->message.correlation_id, request.uid);
  auto again = router_->Stop();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "message router: cannot be stopped as it is already not running");
}

TEST_F(RouterTest, DestroyingRunningRouterStopsIt) {
  // The returned pointer is ignored, so router_ is the sole owner here and resetting it really
  // destroys the running router.
  StartRouter({MarkerRoute()});
  ExpectMarkerNext();
  // Must unregister its queue and end its workers (a thread left joinable
  // would end the process).
  router_.reset();

  // Uses the same transport and the same queue ID as the destroyed router, and must start and
  // answer as if that one had never been there.
  StartRouter({MarkerRoute()});
  ExpectMarkerNext();
}

class RouterConcurrencyTest : public RouterTest,
                              public ::testing::WithParamInterface<std::optional<int>> {};

// Shows both that messages run in parallel and that no more run than there are workers. Without a
// parameter no option is passed, and the default of five applies.
TEST_P(RouterConcurrencyTest, RunsAsManyMessagesAtOnceAsItHasWorkers) {
  const int workers = GetParam().value_or(5);
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0, in_flight = 0, max_in_flight = 0;
  StartRouter(
      {NewRouting(Handler([&](const bus::Message& m) -> ProcessResult {
                    std::unique_lock lock(mu);
                    // Never decreases, unlike in_flight. With two workers and three messages, the
                    // first two wait until entered reaches 2, and the third finds the condition
                    // already met and goes straight on.
                    ++entered;
                    max_in_flight = std::max(max_in_flight, ++in_flight);
                    cv.notify_all();
                    // The first `workers` messages only get on when
                    // they all run at the same time.
                    bool together = cv.wait_for(lock, kWait, [&] { return entered >= workers; });
                    // The wait returns with the mutex held, so the count is lowered under the lock
                    // and before the worker can take another message.
                    --in_flight;
                    if (!together) return Fail("messages did not run at the same time");
                    return ReplyTo(m, "evt.parallel.done");
                  }),
                  ForType("cmd.parallel"))},
      GetParam() ? std::vector<Option>{WithConcurrency(*GetParam())} : std::vector<Option>{});

  // Sends one message more than there are workers, so that a router running too many at once could
  // push max_in_flight above the limit.
  for (int i = 0; i <= workers; ++i) Send(kAdapterTopic, "cmd.parallel", "kelvo");
  for (int i = 0; i <= workers; ++i) {
    auto got = Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->message.type, "evt.parallel.done") << got->json;
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(max_in_flight, workers);
}

// The name depends on whether the optional holds a value, not on the number in it.
INSTANTIATE_TEST_SUITE_P(Workers, RouterConcurrencyTest,
                         ::testing::Values(std::nullopt, std::optional<int>(2)),
                         [](const auto& info) { return info.param ? "Two" : "Default"; });

// Four messages go to one worker and a queue of two: one is held in the handler, two wait in the
// queue, and the last finds no room. Three answers are therefore expected before the marker's.
TEST_F(RouterTest, QueueHoldsBufferMessages) {
  Gate gate;
  std::atomic<int> handled{0};
  auto blocking_or_queued = std::make_shared<MessageVoterFn>([](const bus::Message& m) {
    // Reads payload without a check, relying on the router not to offer routes a message that has
    // no envelope.
    return m.payload->type == "cmd.block" || m.payload->type == "cmd.queued";
  });
  StartRouter({NewRouting(Handler([&](const bus::Message& m) -> ProcessResult {
                            if (m.payload->type == "cmd.block") gate.Pass();
                            ++handled;
                            return ReplyTo(m, "evt.done");
                          }),
                          blocking_or_queued),
               MarkerRoute()},
              {WithConcurrency(1), WithBuffer(2)});
  testutil::LogCapture logs;

  Send(kAdapterTopic, "cmd.block", "kelvo");
  // The blocking message must have left the queue first, or it would take one of the two places
  // and change how many fit.
  ASSERT_TRUE(gate.WaitArrived());
  // Two fit into the queue; the third waits for room in vain and is dropped.
  for (int i = 0; i < 3; ++i) Send(kAdapterTopic, "cmd.queued", "kelvo");
  // The gate may open only after the drop has been logged; opening it earlier would free a place
  // and let the third message in.
  ASSERT_TRUE(logs.WaitForText("<MqttAd> Channel is not read for ", kWait));
  gate.Open();

  for (int i = 0; i < 3; ++i) {
    auto got = Next();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->message.type, "evt.done");
  }
  // A fourth evt.done would arrive ahead of this answer, so the dropped message was not merely
  // delayed.
  ExpectMarkerNext();
  EXPECT_EQ(handled.load(), 3);
}

}  // namespace
}  // namespace kelvo::router
