// The route and task lists as the program assembles them: which setting
// each route reads, and the interval and conditions of each task.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "adapter/test_doubles.h"
#include "cmd/wiring.h"
#include "testutil/temp_dir.h"

namespace kelvo::cmd {
namespace {

using namespace std::chrono_literals;
namespace lc = kelvo::lifecycle;

constexpr char kTopic[] = "pt:j1/mt:cmd/rt:ad/rn:kelvo/ad:1";

bus::Message StringRequest(std::string type) {
  bus::Message m;
  m.topic = kTopic;
  auto addr = bus::NewAddressFromString(kTopic);
  EXPECT_TRUE(addr.has_value());
  if (addr) m.addr = *addr;
  m.payload =
      std::make_shared<bus::VexaMessage>(bus::NewStringMessage(std::move(type), "kelvo", ""));
  return m;
}

// The components that the lists are made from, over a configuration in
// which every setting holds a value of its own.
class WiringListsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.File("defaults"));
    dir_.WriteFile("defaults/config.json",
                   nlohmann::json{
                       {"log_level", "warn"},
                       {"manifest_timeout", "7s"},
                       {"polling_interval", "17s"},
                       {"ping_interval", "13m0s"},
                       {"my_uplink_backoff", "3s"},
                       {"my_uplink_url", "https://api.example.test"},
                       {"my_uplink_client_id", "client-9"},
                   }
                       .dump());
    c_.config = internal::config::NewConfigService(dir_.Path());
    ASSERT_TRUE(c_.config->Load().has_value());
    c_.lifecycle = lifecycle::New();
    c_.locker = router::NewMessageHandlerLocker();
    c_.manifest_loader = manifest::NewLoader(dir_.Path());
    auto state = adapter::NewState(dir_.Path());
    ASSERT_TRUE(state.has_value());
    c_.adapter =
        adapter::NewAdapter(std::make_shared<adapter::fakes::RecordingPublisher>(),
                            std::make_shared<adapter::fakes::TestFactory>(), *state, "kelvo", "1");
    c_.application = internal::app::NewApplication({.config = c_.config,
                                                    .lifecycle = c_.lifecycle,
                                                    .manifest_loader = c_.manifest_loader,
                                                    .adapter = c_.adapter});
  }

  // Offers the message to every route, as the router does, and returns the
  // replies of those that took it.
  std::vector<bus::VexaMessage> Dispatch(const bus::Message& message) {
    std::vector<bus::VexaMessage> replies;
    for (const auto& route : Routes(c_)) {
      if (!route.Vote(message)) continue;
      auto reply = route.Handler()->Handle(message);
      if (reply && reply->payload) replies.push_back(*reply->payload);
    }
    return replies;
  }

  testutil::TempDir dir_;
  Components c_;
};

TEST_F(WiringListsTest, EachSettingIsReportedFromItsOwnMember) {
  const struct {
    std::string request, report, value;
  } cases[] = {
      {"cmd.log.get_level", "evt.log.level_report", "warn"},
      {"cmd.config.get_manifest_timeout", "evt.config.manifest_timeout_report", "7s"},
      {"cmd.config.get_polling_interval", "evt.config.polling_interval_report", "17s"},
      {"cmd.config.get_ping_interval", "evt.config.ping_interval_report", "13m0s"},
      {"cmd.config.get_my_uplink_backoff", "evt.config.my_uplink_backoff_report", "3s"},
      {"cmd.config.get_my_uplink_url", "evt.config.my_uplink_url_report",
       "https://api.example.test"},
      {"cmd.config.get_my_uplink_client_id", "evt.config.my_uplink_client_id_report", "client-9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto replies = Dispatch(StringRequest(c.request));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, c.report);
    EXPECT_EQ(replies[0].GetStringValue().value_or("<not a text>"), c.value);
  }
}

TEST_F(WiringListsTest, TasksRunAtTheirIntervalsUnderTheirConditions) {
  const task::Tasks tasks = Tasks(c_);
  // App: initialization, its retry, the check and its repetition while
  // disconnected; adapter: initialization, connectivity; boiler: heater,
  // sensor and meter reports; the memory upkeep.
  ASSERT_EQ(tasks.size(), 10u);
  const std::vector<Duration> want_intervals = {0s,  5min, 30min, 1min, 17s,
                                                17s, 17s,  17s,   17s,  1min};
  for (size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(tasks[i].duration, want_intervals[i]) << "task " << i;
  }

  const task::Task& check = tasks[2];
  const task::Task& adapter_init = tasks[4];
  const task::Task& connectivity = tasks[5];
  c_.lifecycle->SetAppState(lc::kAppStateNotConfigured);
  EXPECT_FALSE(check.Vote());
  c_.lifecycle->SetAppState(lc::kAppStateRunning);
  EXPECT_TRUE(check.Vote());

  // Stored things are brought to life until they are; connectivity is
  // reported only after that.
  EXPECT_TRUE(adapter_init.Vote());
  EXPECT_FALSE(connectivity.Vote());
  ASSERT_TRUE(c_.adapter->InitializeThings().has_value());
  EXPECT_FALSE(adapter_init.Vote());
  EXPECT_TRUE(connectivity.Vote());

  // The heaters' reports go out only while myUplink answers.
  for (size_t i = 6; i < 9; ++i) {
    SCOPED_TRACE(i);
    c_.lifecycle->SetConnectionState(lc::kConnectionStateDisconnected);
    EXPECT_FALSE(tasks[i].Vote());
    c_.lifecycle->SetConnectionState(lc::kConnectionStateConnected);
    EXPECT_TRUE(tasks[i].Vote());
  }
  // The upkeep runs whatever the state.
  c_.lifecycle->SetAppState(lc::kAppStateNotConfigured);
  c_.lifecycle->SetConnectionState(lc::kConnectionStateDisconnected);
  EXPECT_TRUE(tasks[9].Vote());
}

}  // namespace
}  // namespace kelvo::cmd
