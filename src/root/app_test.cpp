/*
 * Runs the app against a test MQTT broker and checks the order, results and side effects of start,
 * stop, reset and Run. Services, tasks and resetters plugged in through the builder record what
 * they see of the transport and lifecycle, in the log or a journal, and the tests compare those
 * records. A second MQTT client plays the outside world: it sends commands and events and reads
 * what the app publishes. Signals are raised in the test process itself, over a counting handler
 * that shows whether the app caught them.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus/transport.h"
#include "common/log.h"
#include "root/root.h"
#include "testutil/broker.h"
#include "testutil/log_capture.h"
#include "testutil/mqtt_client.h"
#include "testutil/recorder.h"

namespace kelvo::root {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr auto kWait = 10s;
constexpr char kDiscoveryTopic[] = "pt:j1/mt:cmd/rt:discovery";
constexpr char kDiscoveryEvtTopic[] = "pt:j1/mt:evt/rt:discovery";
constexpr char kGateway[] = "pt:j1/mt:evt/rt:ad/rn:gateway/ad:1";
constexpr char kOtherGateway[] = "pt:j1/mt:evt/rt:ad/rn:gateway/ad:2";
constexpr char kAdapterTopic[] = "pt:j1/mt:cmd/rt:ad/rn:kelvo/ad:1";
constexpr char kDevicesTopic[] = "pt:j1/+/rt:dev/rn:kelvo/ad:1/+/+";
// Published to by services to tell whether the transport is connected; not
// an address, so it is sent as it is.
constexpr char kProbeTopic[] = "test/probe";
// DoStart logs this just before it sets running_, with lock_ still held. A Stop or signal sent
// after the line is seen therefore waits for the start to end and finds the app running.
constexpr char kStarted[] = "application: the application is started";

std::string Field(const log::Entry& entry, const std::string& key) {
  for (const auto& f : entry.fields) {
    if (f.key == key) return f.value;
  }
  return "<missing " + key + ">";
}

// The log lines that tell the order of start and stop: the app's own, the
// test parts' ("test: ..."), the transport's connect and (un)subscriptions.
std::vector<std::string> Milestones(const testutil::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& m : logs.Messages()) {
    if (m.starts_with("application: ") || m.starts_with("test: ") ||
        m.starts_with("<MqttAd> Connecting to MQTT broker") ||
        m.starts_with("<MqttAd> Subscribing to topic:") ||
        m.starts_with("<MqttAd> Unsubscribing from topic:")) {
      out.push_back(m);
    }
  }
  return out;
}

// Returns the rest of each matching message, in log order and with repeats, so a topic subscribed
// twice would show twice.
std::vector<std::string> WithPrefix(const testutil::LogCapture& logs, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& m : logs.Messages()) {
    if (m.starts_with(prefix)) out.push_back(m.substr(prefix.size()));
  }
  return out;
}

// What the test parts saw, in order.
// What the test's parts did, in order.
using Journal = testutil::Recorder<std::string>;

// How the transport looks from inside a part: connected (a publication is
// taken) and how many topics are subscribed.
std::string TransportView(bus::MqttTransport& transport) {
  // The connection is judged by whether a publish succeeds. kProbeTopic lies outside
  // pt:j1/mt:evt/#, the filter the test client listens on, so these probes never turn up among the
  // messages a test waits for.
  bool connected =
      transport.PublishToTopic(kProbeTopic, bus::NewNullMessage("evt.probe.report", "test"))
          .has_value();
  return fmt::format("({}, {} subscriptions)", connected ? "connected" : "disconnected",
                     transport.Subscriptions().size());
}

// A service that logs its start and stop together with the transport's state, and can be told to
// fail either. The app calls Start with lock_ held, so on_start may raise a signal or begin a
// thread, but a direct call to Stop or Reset from it would deadlock.
class TestService : public Service {
 public:
  TestService(std::string name, std::shared_ptr<bus::MqttTransport> transport)
      : name_(std::move(name)), transport_(std::move(transport)) {}

  Status Start() override {
    log::Info("test: service " + name_ + " started " + TransportView(*transport_));
    if (on_start) on_start();
    if (fail_start) return Fail("test: service " + name_ + " cannot start");
    return Ok();
  }
  Status Stop() override {
    // Counts down, so with 1 the first stop fails and the next succeeds. A failed stop returns
    // before the "stopped" line is logged.
    if (failing_stops.load() > 0) {
      --failing_stops;
      return Fail("test: service " + name_ + " cannot stop");
    }
    log::Info("test: service " + name_ + " stopped " + TransportView(*transport_));
    return Ok();
  }

  std::function<void()> on_start;
  bool fail_start = false;
  // Atomic because Stop may come from the test, the signal thread or a reset thread.
  std::atomic<int> failing_stops{0};

 private:
  std::string name_;
  std::shared_ptr<bus::MqttTransport> transport_;
};

class TestResetter : public Resetter {
 public:
  TestResetter(std::string name, Journal& journal, std::shared_ptr<lifecycle::Lifecycle> lifecycle,
               std::shared_ptr<bus::MqttTransport> transport, bool fail = false)
      : name_(std::move(name)),
        journal_(journal),
        lifecycle_(std::move(lifecycle)),
        transport_(std::move(transport)),
        fail_(fail) {}

  Status Reset() override {
    // The entry is made before the failure, so the journal shows that a failing resetter was
    // reached.
    journal_.Add(name_ + " reset " + lifecycle_->AppState() + " " + TransportView(*transport_));
    if (fail_) return Fail("test: " + name_ + " wipe failed");
    return Ok();
  }

 private:
  std::string name_;
  Journal& journal_;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle_;
  std::shared_ptr<bus::MqttTransport> transport_;
  bool fail_;
};

// Holds one app with its parts and a client that watches it. The parts are shared pointers kept
// here as well as in the app, so a test can still look at the transport and lifecycle after a
// stop.
class AppTest : public ::testing::Test {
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
    // The broker is shared by the tests of a suite, and MQTT lets a client id be connected only
    // once, with a second connection ending the first. The counter gives each transport an id of
    // its own.
    static std::atomic<int> counter{0};
    transport_ = bus::NewMqttTransport(broker_->Uri(), "root-test-" + std::to_string(++counter), "",
                                       "", true, 1, 1);
    transport_->SetDefaultSource("kelvo");
    lifecycle_ = lifecycle::New();
    discovery::Resource resource;
    resource.resource_name = "kelvo";
    resource.resource_type = "ad";
    resource_ = discovery::NewSharedResource(resource);
    client_ = std::make_unique<testutil::TestMqttClient>(broker_->Uri());
    ASSERT_TRUE(client_->Connect());
    // This filter also matches events the client publishes itself, so a gateway event sent by a
    // test comes back and has to be read off.
    ASSERT_TRUE(client_->Subscribe("pt:j1/mt:evt/#"));
  }

  void TearDown() override {
    // The app's destructor does not stop a running app, so it is stopped here. The transport is
    // stopped once more at the end because a failed start can leave it connected while the app
    // counts as not running, which makes app_->Stop return at once.
    if (app_) (void)app_->Stop();
    app_.reset();
    client_.reset();
    if (transport_) (void)transport_->Stop();
  }

  // One router worker, so that messages are handled in the order sent.
  Builder Base() {
    Builder builder = NewEdgeAppBuilder();
    builder.WithMQTT(transport_)
        .WithServiceDiscovery(resource_)
        .WithLifecycle(lifecycle_)
        .WithRouterOptions(router::WithConcurrency(1));
    return builder;
  }

  void Build(const Builder& builder) {
    auto app = builder.Build();
    ASSERT_TRUE(app.has_value()) << app.error().Text();
    app_ = *app;
  }

  std::shared_ptr<TestService> NewService(std::string name) {
    return std::make_shared<TestService>(std::move(name), transport_);
  }
  std::shared_ptr<TestResetter> NewResetter(std::string name, bool fail = false) {
    return std::make_shared<TestResetter>(std::move(name), journal_, lifecycle_, transport_, fail);
  }

  // Runs the app on a thread of its own and waits until it is started.
  std::future<Status> RunInBackground() {
    // The thread holds its own reference to the app. The future comes from std::async, so its
    // destructor blocks until Run returns; pass it to Finish, which tries to end a Run that hangs.
    auto run = std::async(std::launch::async, [app = app_] { return app->Run(); });
    EXPECT_TRUE(logs_.WaitForText(kStarted, kWait)) << "the app did not start";
    return run;
  }

  // The result of a Run that should have ended by now.
  Status Finish(std::future<Status>& run) {
    if (run.wait_for(kWait) != std::future_status::ready) {
      ADD_FAILURE() << "Run did not return";
      (void)app_->Stop();  // hand a result over to get the thread back
    }
    return run.get();
  }

  bus::VexaMessage Send(const std::string& topic, std::string type,
                        std::string service = "system") {
    auto request = bus::NewNullMessage(std::move(type), std::move(service));
    request.source = "hub";
    EXPECT_TRUE(client_->Publish(topic, request.SerializeToJson().value()));
    return request;
  }

  // Expects the next publication seen to be the discovery report answering
  // `request` and returns its value.
  nlohmann::json ExpectReportNext(const bus::VexaMessage& request) {
    // Takes whatever arrives first, so an unexpected publication in between fails the topic check
    // below and is not skipped.
    auto got = client_->WaitMessage(kWait);
    if (!got) {
      ADD_FAILURE() << "no discovery report";
      return {};
    }
    EXPECT_EQ(got->topic, kDiscoveryEvtTopic);
    auto decoded = bus::NewMessageFromBytes(got->payload);
    if (!decoded.message) {
      ADD_FAILURE() << got->payload;
      return {};
    }
    EXPECT_EQ(decoded.message->type, "evt.discovery.report") << got->payload;
    EXPECT_EQ(decoded.message->service, "system");
    EXPECT_EQ(decoded.message->correlation_id, request.uid) << got->payload;
    return nlohmann::json::parse(decoded.message->GetRawObjectValue(), nullptr, false);
  }

  static testutil::Broker* broker_;
  testutil::LogCapture logs_;
  Journal journal_;
  std::shared_ptr<bus::MqttTransport> transport_;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle_;
  std::shared_ptr<discovery::SharedResource> resource_;
  std::unique_ptr<testutil::TestMqttClient> client_;
  std::shared_ptr<App> app_;
};

testutil::Broker* AppTest::broker_ = nullptr;

struct SubscriptionCase {
  const char* name;
  std::vector<std::string> topics;
  bool with_resetter;
  std::vector<std::string> want;
};

class AppSubscriptionTest : public AppTest,
                            public ::testing::WithParamInterface<SubscriptionCase> {};

TEST_P(AppSubscriptionTest, SubscribesEachTopicOnceInOrder) {
  const auto& c = GetParam();
  Builder builder = Base();
  builder.WithTopicSubscription(c.topics);
  if (c.with_resetter) builder.WithResetter(NewResetter("r1"));
  Build(builder);

  ASSERT_TRUE(app_->Start());
  // The log proves order and repeats, and the set below proves what is in force at the end.
  // Neither alone would do, as a set hides both order and a topic subscribed twice.
  EXPECT_EQ(WithPrefix(logs_, "<MqttAd> Subscribing to topic:"), c.want);
  std::set<std::string> subscribed;
  for (const auto& [topic, qos] : transport_->Subscriptions()) subscribed.insert(topic);
  EXPECT_EQ(subscribed, std::set<std::string>(c.want.begin(), c.want.end()));

  ASSERT_TRUE(app_->Stop());
  EXPECT_EQ(WithPrefix(logs_, "<MqttAd> Unsubscribing from topic:"), c.want);
  EXPECT_TRUE(transport_->Subscriptions().empty());
}

// A repeated topic keeps its first place: adapter, devices, adapter, discovery become adapter,
// devices, discovery. With a resetter the gateway topic follows. The discovery topic is there even
// when the test names none, and only once when the test names it too.
INSTANTIATE_TEST_SUITE_P(
    Subscriptions, AppSubscriptionTest,
    ::testing::Values(SubscriptionCase{"DuplicatesRemovedGatewayLast",
                                       {kAdapterTopic, kDevicesTopic, kAdapterTopic,
                                        kDiscoveryTopic},
                                       true,
                                       {kAdapterTopic, kDevicesTopic, kDiscoveryTopic, kGateway}},
                      SubscriptionCase{"NoGatewayWithoutResetters",
                                       {kDevicesTopic, kAdapterTopic, kDevicesTopic},
                                       false,
                                       {kDevicesTopic, kAdapterTopic, kDiscoveryTopic}},
                      SubscriptionCase{"OnlyOwnTopics", {}, false, {kDiscoveryTopic}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, StartsAndStopsInOrder) {
  auto a = NewService("a");
  auto b = NewService("b");
  // Runs once at start; checks that the router answers, then holds the task
  // manager's stop until the app state is "TERMINATING".
  auto probe = std::make_shared<bus::VexaMessage>(
      bus::NewNullMessage(std::string(discovery::kDiscoveryRequestType), "system"));
  auto task = task::New(
      [&, probe] {
        journal_.Add("task ran " + TransportView(*transport_));
        journal_.Add(transport_->PublishToTopic(kDiscoveryTopic, *probe).has_value()
                         ? "probe sent"
                         : "probe failed");
        // DoStop sets TERMINATING before it stops the task manager. In the other order this wait
        // would not end and, with the stop waiting for the task, neither would the stop.
        lifecycle_->WaitFor("test-task", lifecycle::kAppStateType, lifecycle::kAppStateTerminating);
        log::Info("test: task saw TERMINATING");
      },
      0s);
  Build(Base().WithTopicSubscription(kAdapterTopic).WithService(a, b).WithTask(task));
  lifecycle_->SetAppState(lifecycle::kAppStateRunning);  // so that STARTING shows

  ASSERT_TRUE(app_->Start());
  // DoStart sets STARTING and no later state, so it is still in place after a successful start.
  EXPECT_EQ(lifecycle_->AppState(), "STARTING");
  ExpectReportNext(*probe);  // the task's request, answered by the router
  // The answer may come back before the task's publish call has returned.
  EXPECT_TRUE(journal_.WaitCount(2, kWait));
  EXPECT_THAT(journal_.Items(),
              ElementsAre("task ran (connected, 2 subscriptions)", "probe sent"));

  ASSERT_TRUE(app_->Stop());
  EXPECT_EQ(lifecycle_->AppState(), "TERMINATING");
  // Services start before any subscription and stop after all topics are dropped, so each sees 0
  // subscriptions both times but a live connection: the transport is first to start and last to
  // stop. The services stop in the order they started, not in reverse.
  EXPECT_THAT(
      Milestones(logs_),
      ElementsAre("application: starting the application", "<MqttAd> Connecting to MQTT broker ",
                  "test: service a started (connected, 0 subscriptions)",
                  "test: service b started (connected, 0 subscriptions)",
                  std::string("<MqttAd> Subscribing to topic:") + kAdapterTopic,
                  std::string("<MqttAd> Subscribing to topic:") + kDiscoveryTopic, kStarted,
                  "application: stopping the application", "test: task saw TERMINATING",
                  std::string("<MqttAd> Unsubscribing from topic:") + kAdapterTopic,
                  std::string("<MqttAd> Unsubscribing from topic:") + kDiscoveryTopic,
                  "test: service a stopped (connected, 0 subscriptions)",
                  "test: service b stopped (connected, 0 subscriptions)",
                  "application: the application is stopped"));
  // The transport is disconnected last.
  EXPECT_FALSE(transport_->PublishToTopic(kProbeTopic, bus::NewNullMessage("evt.x", "test")));
}

TEST_F(AppTest, StartOnRunningAndStopOnStoppedDoNothing) {
  Build(Base());
  auto events = lifecycle_->Subscribe("test", 10);

  EXPECT_TRUE(app_->Stop());
  EXPECT_TRUE(app_->Wait());  // not running: returns at once
  EXPECT_EQ(logs_.Count("application: stopping the application"), 0);

  ASSERT_TRUE(app_->Start());
  ASSERT_TRUE(app_->Start());
  EXPECT_EQ(logs_.CountExact("application: starting the application"), 1);
  EXPECT_EQ(logs_.Count("<MqttAd> Subscribing to topic:"), 1);

  ASSERT_TRUE(app_->Stop());
  ASSERT_TRUE(app_->Stop());
  EXPECT_EQ(logs_.CountExact("application: stopping the application"), 1);
  EXPECT_EQ(logs_.CountExact("application: the application is stopped"), 1);

  // And it starts again after a stop.
  ASSERT_TRUE(app_->Start());
  auto request = Send(kDiscoveryTopic, "cmd.discovery.request");
  ExpectReportNext(request);
  ASSERT_TRUE(app_->Stop());

  std::vector<std::string> states;
  while (auto e = events->TryPop()) states.push_back(e->state);
  // The three entries are the first real stop, the restart and the last stop. The first start adds
  // no STARTING here, unlike the restart, which comes from TERMINATING. The idle Stop and the
  // repeated Start and Stop calls add nothing either.
  EXPECT_THAT(states, ElementsAre("TERMINATING", "STARTING", "TERMINATING"));
}

TEST_F(AppTest, WaitReturnsTheStopsResult) {
  Build(Base());
  ASSERT_TRUE(app_->Start());
  // The two calls race, and both orders must pass: Wait either registers first and receives the
  // stop's result, or gets the lock after the stop, finds running_ false and returns Ok.
  auto wait = std::async(std::launch::async, [app = app_] { return app->Wait(); });
  ASSERT_TRUE(app_->Stop());
  ASSERT_EQ(wait.wait_for(kWait), std::future_status::ready) << "Wait did not return";
  EXPECT_TRUE(wait.get());
}

TEST_F(AppTest, FailedServiceStartLeavesTheAppNotRunning) {
  auto a = NewService("a");
  auto b = NewService("b");
  // The first failure ends DoStart, so service b is not started, nothing is subscribed and
  // running_ stays false.
  a->fail_start = true;
  Build(Base().WithService(a, b));

  auto started = app_->Run();  // Run gives a failed start back at once
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().Text(),
            "application: failed to start a service: test: service a cannot start");
  EXPECT_EQ(logs_.Count("test: service b started"), 0);
  EXPECT_EQ(logs_.Count("<MqttAd> Subscribing to topic:"), 0);
  EXPECT_EQ(logs_.Count(kStarted), 0);

  EXPECT_TRUE(app_->Stop());  // not running: nothing to do
  EXPECT_EQ(logs_.Count("application: stopping the application"), 0);
}

TEST_F(AppTest, TransportThatCannotConnectFailsTheStart) {
  bus::TransportSettings settings;
  settings.start_fail_retry_count = 2;  // one attempt
  settings.retry_unit = 1ms;
  settings.connect_timeout = 1s;
  auto unreachable =
      bus::NewMqttTransport("tcp://127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort()),
                            "root-test-unreachable", "", "", true, 1, 1, settings);
  auto app = NewEdgeAppBuilder()
                 .WithMQTT(unreachable)
                 .WithServiceDiscovery(resource_)
                 .WithLifecycle(lifecycle_)
                 .Build();
  ASSERT_TRUE(app.has_value());

  auto started = (*app)->Start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().Text(), StartsWith("application: failed to start the MQTT broker: "));
  // The prefix alone is not enough: the transport's own cause has to follow it.
  EXPECT_GT(started.error().Text().size(),
            std::string("application: failed to start the MQTT broker: ").size());
  EXPECT_TRUE((*app)->Wait());  // not running
}

TEST_F(AppTest, FailedStopEndsRunAndLeavesTheAppRunning) {
  auto a = NewService("a");
  // The service fails after the task manager and router have stopped but before the transport is
  // disconnected, so DoStop returns with running_ still true.
  a->failing_stops = 1;
  Build(Base().WithService(a));

  auto run = RunInBackground();
  // Stop hands its result to the waiters even when it is an error, so Run ends with the same text
  // although the app still counts as running.
  auto stopped = app_->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Text(),
            "application: failed to stop a service: test: service a cannot stop");
  auto result = Finish(run);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(), stopped.error().Text());

  // Still marked running: the next stop is attempted again.
  (void)app_->Stop();
  // The one planned failure is used up, so the second attempt goes through to the end. Had the
  // failed stop cleared running_, the line would have been logged only once.
  EXPECT_EQ(logs_.CountExact("application: stopping the application"), 2);
}

TEST_F(AppTest, ResetGoesOnWhenTheStopFails) {
  auto a = NewService("a");
  a->failing_stops = 1;
  Build(Base().WithService(a).WithResetter(NewResetter("r1")));
  ASSERT_TRUE(app_->Start());

  // Reset returns what the resetters give. The failed stop is only logged, so the call succeeds.
  ASSERT_TRUE(app_->Reset());
  auto entries = logs_.Entries();
  auto it = std::find_if(entries.begin(), entries.end(), [](const log::Entry& e) {
    return e.message ==
           "application: failed to stop the application resetting, trying to reset the "
           "application regardless";
  });
  ASSERT_NE(it, entries.end());
  EXPECT_EQ(it->level, log::Level::kError);
  EXPECT_EQ(Field(*it, "error"),
            "application: failed to stop a service: test: service a cannot stop");
  // The entry shows how far the stop got: topics are dropped before services stop, and the
  // disconnect that comes after them was not reached.
  EXPECT_THAT(journal_.Items(), ElementsAre("r1 reset TERMINATING (connected, 0 subscriptions)"));
}

// Catches a signal the way a handler left by someone else would, so that a
// signal the app fails to catch does not end the test run.
std::atomic<int> test_handler_calls{0};
extern "C" void TestSignalHandler(int) { ++test_handler_calls; }

// Puts the test's handler in place for one signal and restores the earlier one when it goes out of
// scope. It has to be made before the app runs, so that the app's own handler goes on top and its
// removal can be observed.
class ScopedTestHandler {
 public:
  explicit ScopedTestHandler(int signal_number) : signal_(signal_number) {
    struct sigaction action {};
    action.sa_handler = TestSignalHandler;
    sigemptyset(&action.sa_mask);
    sigaction(signal_, &action, &previous_);
    test_handler_calls = 0;
  }
  ~ScopedTestHandler() { sigaction(signal_, &previous_, nullptr); }
  bool Installed() const {
    struct sigaction current {};
    // A null new action makes sigaction report the current one without changing it.
    sigaction(signal_, nullptr, &current);
    return current.sa_handler == TestSignalHandler;
  }

 private:
  int signal_;
  struct sigaction previous_ {};
};

struct SignalCase {
  const char* name;
  int signal_number;
  bool stop_fails;
};

class AppSignalTest : public AppTest, public ::testing::WithParamInterface<SignalCase> {};

TEST_P(AppSignalTest, SignalStopsTheAppAndRunReturnsTheStopsResult) {
  const auto& c = GetParam();
  ScopedTestHandler previous(c.signal_number);
  auto a = NewService("a");
  if (c.stop_fails) a->failing_stops = 1;
  Build(Base().WithService(a));

  auto run = RunInBackground();
  // By now Run must have put its own handler over the test's. Otherwise raise would only bump the
  // counter and Run would wait on.
  ASSERT_FALSE(previous.Installed()) << "the app does not catch the signal";
  ASSERT_EQ(raise(c.signal_number), 0);
  auto result = Finish(run);

  // The stop runs on the signal thread, and its result reaches Run through the registered waiter,
  // failure included.
  if (c.stop_fails) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().Text(),
              "application: failed to stop a service: test: service a cannot stop");
  } else {
    EXPECT_TRUE(result) << result.error().Text();
    auto milestones = Milestones(logs_);
    ASSERT_FALSE(milestones.empty());
    EXPECT_EQ(milestones.back(), "application: the application is stopped");
    EXPECT_EQ(lifecycle_->AppState(), "TERMINATING");
  }
  // Counted before TearDown, which tries a stop of its own. One line means that a failed stop is
  // not repeated by the signal path.
  EXPECT_EQ(logs_.CountExact("application: stopping the application"), 1);
  EXPECT_EQ(test_handler_calls.load(), 0);
  // Run has returned, so its TerminationSignals is gone and the earlier handler has to be back.
  EXPECT_TRUE(previous.Installed()) << "the previous disposition was not restored";
}

INSTANTIATE_TEST_SUITE_P(Signals, AppSignalTest,
                         ::testing::Values(SignalCase{"Term", SIGTERM, false},
                                           SignalCase{"Int", SIGINT, false},
                                           SignalCase{"TermFailingStop", SIGTERM, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, SignalDuringStartStopsTheAppOnceStarted) {
  ScopedTestHandler previous(SIGTERM);
  auto a = NewService("a");
  // Raised on Run's thread while DoStart holds lock_. The signal thread then blocks in Stop until
  // the start is done, and Run registers its waiter before it lets the lock go, so the stop's
  // result cannot be missed. The transport has already started, so the start is expected to
  // succeed.
  a->on_start = [] { raise(SIGTERM); };
  Build(Base().WithService(a));

  auto run = std::async(std::launch::async, [app = app_] { return app->Run(); });
  auto result = Finish(run);
  EXPECT_TRUE(result) << result.error().Text();
  auto milestones = Milestones(logs_);
  EXPECT_THAT(milestones, ::testing::Contains(kStarted));
  ASSERT_FALSE(milestones.empty());
  EXPECT_EQ(milestones.back(), "application: the application is stopped");
  EXPECT_EQ(test_handler_calls.load(), 0);
  EXPECT_TRUE(previous.Installed());
}

TEST_F(AppTest, FactoryResetStopsTheAppAndRunsEveryResetter) {
  Build(Base().WithResetter(NewResetter("r1"), NewResetter("r2")));
  auto run = RunInBackground();

  Send(kGateway, "evt.gateway.factory_reset", "gateway");
  auto result = Finish(run);
  EXPECT_TRUE(result) << result.error().Text();
  // Resetters run in the order given and after the stop, so the transport is already disconnected
  // when they are called.
  EXPECT_THAT(journal_.Items(),
              ElementsAre("r1 reset TERMINATING (disconnected, 0 subscriptions)",
                          "r2 reset TERMINATING (disconnected, 0 subscriptions)"));
  auto milestones = Milestones(logs_);
  ASSERT_GE(milestones.size(), 3u);
  EXPECT_THAT(std::vector<std::string>(milestones.end() - 3, milestones.end()),
              ElementsAre("application: the application is stopped",
                          "application: performing factory reset of the application data",
                          "application: factory reset of the application data is completed"));
  EXPECT_EQ(logs_.Count("handler failed to process incoming message"), 0);

  // Nothing was published in answer: the next publication after the event
  // itself is a marker sent now.
  auto event = client_->WaitMessage(kWait);
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->topic, kGateway);
  ASSERT_TRUE(client_->Publish("pt:j1/mt:evt/rt:app/rn:marker/ad:1", "{}"));
  auto next = client_->WaitMessage(kWait);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->topic, "pt:j1/mt:evt/rt:app/rn:marker/ad:1") << next->payload;
}

TEST_F(AppTest, FailingResetterEndsTheChainAndRunReturnsItsError) {
  Build(Base().WithResetter(NewResetter("r1", true), NewResetter("r2")));
  auto run = RunInBackground();

  Send(kGateway, "evt.gateway.factory_reset", "gateway");
  auto result = Finish(run);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "application: failed to factory reset application data: test: r1 wipe failed");
  // r2 is missing because DoReset returns at the first failure. The stop had already succeeded, so
  // the app stays stopped.
  EXPECT_THAT(journal_.Items(),
              ElementsAre("r1 reset TERMINATING (disconnected, 0 subscriptions)"));
  EXPECT_EQ(logs_.Count("application: factory reset of the application data is completed"), 0);
}

TEST_F(AppTest, ResetQueuedBehindTheStartEndsRunWithItsResult) {
  // The reset waits for the start to finish and may complete before Run
  // begins to wait; its result must reach Run all the same.
  auto a = NewService("a");
  std::thread resetting;
  // Begun from inside the start, the reset blocks on lock_ until DoStart is over. It needs its own
  // thread, as a direct call here would wait for a lock its own thread holds.
  a->on_start = [&] { resetting = std::thread([app = app_] { (void)app->Reset(); }); };
  // The resetter is made to fail so that the result can only have come from the reset: a plain
  // stop would give Ok.
  Build(Base().WithService(a).WithResetter(NewResetter("r1", true)));

  auto run = std::async(std::launch::async, [app = app_] { return app->Run(); });
  auto result = Finish(run);
  // resetting is assigned on Run's thread. Finish has waited for Run, so the thread object is set
  // by now and can be joined.
  resetting.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Text(),
            "application: failed to factory reset application data: test: r1 wipe failed");
}

struct NotTakenCase {
  const char* name;
  bool with_resetter;
  const char* topic;
  const char* type;
};

class FactoryResetNotTakenTest : public AppTest,
                                 public ::testing::WithParamInterface<NotTakenCase> {};

TEST_P(FactoryResetNotTakenTest, OnlyTheGatewayEventResets) {
  const auto& c = GetParam();
  Builder builder = Base();
  // Both gateway topics are subscribed by the test itself, so the event reaches the app in each
  // case, even without a resetter. What is tested is the routing, not a missing subscription.
  builder.WithTopicSubscription(kOtherGateway, kGateway);
  if (c.with_resetter) builder.WithResetter(NewResetter("r1"));
  Build(builder);
  auto run = RunInBackground();

  Send(c.topic, c.type, "gateway");
  // Handled in order by the one worker: once this is answered, the event
  // before it has been offered to every route.
  auto marker = Send(kDiscoveryTopic, "cmd.discovery.request");
  auto event = client_->WaitMessage(kWait);  // the event itself comes back too
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ(event->topic, c.topic);
  ExpectReportNext(marker);
  ASSERT_TRUE(app_->Stop());
  // Run joins any reset it started.
  EXPECT_TRUE(Finish(run));
  EXPECT_EQ(logs_.Count("application: performing factory reset"), 0);
  EXPECT_TRUE(journal_.Items().empty());
  EXPECT_EQ(logs_.CountExact("application: stopping the application"), 1);
}

// Each case breaks one condition: the address is ad:2 and not ad:1, the type is a restart, or the
// app has no resetter to run.
INSTANTIATE_TEST_SUITE_P(
    Events, FactoryResetNotTakenTest,
    ::testing::Values(NotTakenCase{"OtherTopic", true, kOtherGateway, "evt.gateway.factory_reset"},
                      NotTakenCase{"OtherType", true, kGateway, "evt.gateway.restart"},
                      NotTakenCase{"NoResetters", false, kGateway, "evt.gateway.factory_reset"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTest, DiscoveryRequestGetsExactlyOneReport) {
  Build(Base());
  ASSERT_TRUE(app_->Start());

  auto request = Send(kDiscoveryTopic, "cmd.discovery.request");
  // Another type on the same topic, sent between two valid requests: an answer to it would arrive
  // before the marker's.
  Send(kDiscoveryTopic, "cmd.discovery.other");
  auto marker = Send(kDiscoveryTopic, "cmd.discovery.request");

  auto value = ExpectReportNext(request);
  ASSERT_TRUE(value.is_object());
  // The size is checked first, because operator[] on a non-const nlohmann::json adds a missing key
  // with null and would change the count.
  EXPECT_EQ(value.size(), 16u);
  EXPECT_EQ(value["resource_name"], "kelvo");
  EXPECT_EQ(value["app_info"], nlohmann::json::object());
  EXPECT_TRUE(value["configs"].is_null());
  EXPECT_TRUE(value["props"].is_null());
  EXPECT_TRUE(value["adapter_info"]["hw_dependency"].is_null());

  // The other type got no answer, so the marker's answer comes next.
  ExpectReportNext(marker);
  EXPECT_EQ(client_->Pending(), 0u);
}

}  // namespace
}  // namespace kelvo::root
