#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "internal/config/config.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace kelvo::app {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// An application whose outcomes the test sets and whose calls it counts.
class FakeApp : public App,
                public ResettableApp,
                public AuthorizableApp,
                public InitializableApp,
                public CheckableApp {
 public:
  explicit FakeApp(std::shared_ptr<lifecycle::Lifecycle> lc) : lifecycle_(std::move(lc)) {}

  Status Configure(std::shared_ptr<storage::JsonModel> config) override {
    std::lock_guard lock(mu_);
    ++configure_calls;
    configured = std::dynamic_pointer_cast<internal::config::Config>(config);
    return configure_result;
  }
  Result<std::shared_ptr<manifest::Manifest>> GetManifest() override {
    if (!manifest_result) return Fail(manifest_result.error());
    auto m = manifest::New();
    m->init_flow = std::vector<std::string>{"auth"};
    return m;
  }
  Status Uninstall() override {
    std::unique_lock lock(mu_);
    ++uninstall_calls;
    if (block_uninstall) {
      uninstall_entered = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !block_uninstall; });
    }
    return Ok();
  }
  Status Reset() override { return reset_result; }
  Status Authorize(const auth::OAuth2TokenResponse& tokens) override {
    last_tokens = tokens;
    lifecycle_->SetAuthState(lifecycle::kAuthStateNotAuthenticated);
    return authorize_result;
  }
  Status Logout() override {
    lifecycle_->SetAuthState(lifecycle::kAuthStateNotAuthenticated);
    return logout_result;
  }
  Status Initialize() override {
    ++initialize_calls;
    return initialize_result;
  }
  Status Check() override {
    ++check_calls;
    return Ok();
  }
  int check_calls = 0;

  void WaitUninstallEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return uninstall_entered; });
  }
  void ReleaseUninstall() {
    std::lock_guard lock(mu_);
    block_uninstall = false;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle_;
  Status configure_result = Ok();
  Result<bool> manifest_result = true;
  Status reset_result = Ok();
  Status authorize_result = Ok();
  Status logout_result = Ok();
  Status initialize_result = Ok();
  bool block_uninstall = false;
  bool uninstall_entered = false;
  int configure_calls = 0;
  int uninstall_calls = 0;
  int initialize_calls = 0;
  std::shared_ptr<internal::config::Config> configured;
  auth::OAuth2TokenResponse last_tokens;
};

// The reply as a peer reads it off the bus.
std::shared_ptr<bus::VexaMessage> AsReceived(const bus::VexaMessage& reply) {
  auto json = reply.SerializeToJson();
  EXPECT_TRUE(json) << json.error().Text();
  if (!json) return nullptr;
  return bus::NewMessageFromBytes(*json).message;
}

// The failure an error report carries.
std::string ErrorText(const std::shared_ptr<bus::VexaMessage>& report) {
  EXPECT_NE(report, nullptr);
  if (!report) return "";
  EXPECT_EQ(report->type, "evt.error.report");
  if (!report->properties) return "";
  return report->properties->GetStringValue("msg").value_or("");
}

class AppRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Path() + "/defaults");
    dir_.WriteFile("defaults/config.json",
                   R"({"mqtt_server_password":"pw","my_uplink_access_token":"at",)"
                   R"("my_uplink_refresh_token":"rt","my_uplink_client_id":"cid",)"
                   R"("log_level":"info","selected_devices":["a<b"]})");
    config_ = std::make_shared<internal::config::Service>(dir_.Path());
    ASSERT_TRUE(config_->Load());
    lifecycle_ = std::make_shared<lifecycle::Lifecycle>();
    app_ = std::make_shared<FakeApp>(lifecycle_);
    cfg_ = RouteAppConfig{.service_name = "kelvo",
                          .lifecycle = lifecycle_,
                          .config_store = config_,
                          .config_factory = [this] { return config_->Factory(); },
                          .locker = router::NewMessageHandlerLocker(),
                          .app = app_};
    routes_ = RouteApp(cfg_);
  }

  bus::Message Request(bus::VexaMessage payload) {
    bus::Message m;
    m.topic = "pt:j1/mt:cmd/rt:ad/rn:kelvo/ad:1";
    m.addr = *bus::NewAddressFromString(m.topic);
    payload.uid = "request-uid";
    m.payload = std::make_shared<bus::VexaMessage>(std::move(payload));
    return m;
  }

  // Offers the message to every route as the router would; the one reply.
  std::shared_ptr<bus::VexaMessage> Send(const bus::Message& message) {
    std::shared_ptr<bus::VexaMessage> reply;
    int handled = 0;
    for (const auto& route : routes_) {
      if (!route.Vote(message)) continue;
      ++handled;
      if (auto out = route.Handler()->Handle(message)) reply = AsReceived(*out->payload);
    }
    EXPECT_LE(handled, 1);
    return reply;
  }

  nlohmann::json Value(const std::shared_ptr<bus::VexaMessage>& reply) {
    EXPECT_NE(reply, nullptr);
    if (!reply) return nullptr;
    return nlohmann::json::parse(reply->GetRawObjectValue());
  }

  std::shared_ptr<bus::VexaMessage> Object(const char* type, const char* json) {
    return Send(Request(bus::NewObjectMessage(type, "kelvo", bus::RawJson{json})));
  }

  testutil::TempDir dir_;
  testutil::LogCapture logs_;
  std::shared_ptr<internal::config::Service> config_;
  std::shared_ptr<lifecycle::Lifecycle> lifecycle_;
  std::shared_ptr<FakeApp> app_;
  RouteAppConfig cfg_;
  std::vector<router::Routing> routes_;
};

TEST_F(AppRoutesTest, RoutesComeInOrderAndAnswerOnlyTheirService) {
  ASSERT_EQ(routes_.size(), 8u);
  const char* order[] = {"cmd.app.get_state",    "cmd.config.get_extended_report",
                         "cmd.app.get_manifest", "cmd.config.extended_set",
                         "cmd.app.uninstall",    "cmd.app.reset",
                         "cmd.auth.set_tokens",  "cmd.auth.logout"};
  for (size_t i = 0; i < routes_.size(); ++i) {
    EXPECT_TRUE(routes_[i].Vote(Request(bus::NewNullMessage(order[i], "kelvo")))) << order[i];
    EXPECT_FALSE(routes_[i].Vote(Request(bus::NewNullMessage(order[i], "other")))) << order[i];
  }

  lifecycle_->SetAppState(lifecycle::kAppStateRunning);
  auto reply = Send(Request(bus::NewNullMessage("cmd.app.get_state", "kelvo")));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->type, "evt.app.state_report");
  EXPECT_EQ(reply->correlation_id, "request-uid");
  EXPECT_EQ(reply->GetRawObjectValue(),
            R"({"app":"RUNNING","connection":"NA","config":"NOT_CONFIGURED","auth":"NA",)"
            R"("last_error_text":"","last_error_code":""})");
}

TEST_F(AppRoutesTest, PublishedConfigurationHidesSecretsAndKeepsTheRest) {
  auto reply = Send(Request(bus::NewNullMessage("cmd.config.get_extended_report", "kelvo")));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->type, "evt.config.extended_report");
  auto value = Value(reply);
  EXPECT_EQ(value["mqtt_server_password"], "");
  EXPECT_EQ(value["my_uplink_access_token"], "");
  EXPECT_EQ(value["my_uplink_refresh_token"], "");
  EXPECT_EQ(value["my_uplink_client_id"], "cid");
  EXPECT_EQ(value["selected_devices"], nlohmann::json::array({"a<b"}));
  // Same keys in the same order as the stored record, escapes as everywhere.
  JsonWriter w;
  config_->Model()->WriteJson(w);
  auto stored = nlohmann::ordered_json::parse(w.Finish().value());
  auto published = nlohmann::ordered_json::parse(reply->GetRawObjectValue());
  ASSERT_EQ(stored.size(), published.size());
  auto s = stored.begin();
  for (auto p = published.begin(); p != published.end(); ++p, ++s) EXPECT_EQ(p.key(), s.key());
  EXPECT_THAT(reply->GetRawObjectValue(), HasSubstr(R"("a\u003cb")"));
  // The record itself keeps its secrets.
  EXPECT_EQ(config_->GetMyUplinkRefreshToken(), "rt");
}

TEST_F(AppRoutesTest, ManifestCarriesStatesOnlyWhenAskedFor) {
  lifecycle_->SetAppState(lifecycle::kAppStateRunning);
  auto with_state = Value(
      Send(Request(bus::NewStringMessage("cmd.app.get_manifest", "kelvo", "manifest_state"))));
  EXPECT_EQ(with_state["app_state"]["app"], "RUNNING");
  EXPECT_EQ(with_state["config_state"]["mqtt_server_password"], "");
  EXPECT_EQ(with_state["config_state"]["my_uplink_client_id"], "cid");
  // The configuration inside the manifest is the published one, byte for
  // byte, so its keys come in the record's order.
  auto published = Send(Request(bus::NewNullMessage("cmd.config.get_extended_report", "kelvo")));
  ASSERT_NE(published, nullptr);
  auto raw =
      Send(Request(bus::NewStringMessage("cmd.app.get_manifest", "kelvo", "manifest_state")));
  ASSERT_NE(raw, nullptr);
  EXPECT_THAT(raw->GetRawObjectValue(),
              ::testing::EndsWith("\"config_state\":" + published->GetRawObjectValue() + "}"));

  auto plain =
      Value(Send(Request(bus::NewStringMessage("cmd.app.get_manifest", "kelvo", "manifest"))));
  EXPECT_EQ(plain["app_state"]["app"], "");
  EXPECT_TRUE(plain["config_state"].is_null());
  EXPECT_EQ(plain["init_flow"], nlohmann::json::array({"auth"}));

  auto numeric = Send(
      Request(bus::NewMessage("cmd.app.get_manifest", "kelvo", "int", bus::Value(int64_t{5}))));
  EXPECT_THAT(ErrorText(numeric), StartsWith("provided value has an incorrect format: "));

  app_->manifest_result = Fail("no template");
  auto failed = Send(Request(bus::NewStringMessage("cmd.app.get_manifest", "kelvo", "manifest")));
  EXPECT_EQ(ErrorText(failed), "failed to retrieve the manifest: no template");
}

TEST_F(AppRoutesTest, ConfigurationDecodesIntoAFreshRecordOrReportsWhyNot) {
  lifecycle_->SetAppState(lifecycle::kAppStateRunning);
  auto ok = Value(Object("cmd.config.extended_set", R"({"selected_devices":["x","y"]})"));
  EXPECT_EQ(ok["op_status"], "ok");
  EXPECT_EQ(ok["op_error"], "");
  EXPECT_EQ(ok["app_state"]["app"], "RUNNING");
  ASSERT_NE(app_->configured, nullptr);
  EXPECT_EQ(app_->configured->selected_devices,
            (std::optional<std::vector<std::string>>{{"x", "y"}}));

  struct Case {
    const char* name;
    bus::VexaMessage message;
  };
  const Case refused[] = {
      {"text", bus::NewStringMessage("cmd.config.extended_set", "kelvo", "selected")},
      {"null", bus::NewNullMessage("cmd.config.extended_set", "kelvo")},
      {"mistyped member", bus::NewObjectMessage("cmd.config.extended_set", "kelvo",
                                                bus::RawJson{R"({"selected_devices":7})"})},
  };
  for (const auto& c : refused) {
    int calls = app_->configure_calls;
    auto value = Value(Send(Request(c.message)));
    EXPECT_EQ(value["op_status"], "error") << c.name;
    EXPECT_THAT(value["op_error"].get<std::string>(),
                StartsWith("failed to configure the application: "))
        << c.name;
    EXPECT_EQ(app_->configure_calls, calls) << c.name;
  }

  app_->configure_result = Fail("failed to ensure things");
  auto failed = Value(Object("cmd.config.extended_set", R"({"selected_devices":[]})"));
  EXPECT_EQ(failed["op_error"], "failed to configure the application: failed to ensure things");
  EXPECT_EQ(logs_.Count("failed to configure the application"), 4);
}

TEST_F(AppRoutesTest, ASecondChangingCommandIsRefusedWhileOneRuns) {
  app_->block_uninstall = true;
  auto first = std::async(std::launch::async, [&] {
    return Send(Request(bus::NewNullMessage("cmd.app.uninstall", "kelvo")));
  });
  app_->WaitUninstallEntered();
  auto second = Send(Request(bus::NewNullMessage("cmd.app.uninstall", "kelvo")));
  auto tokens = Object("cmd.auth.set_tokens", R"({"access_token":"a"})");
  // Reading commands take no lock.
  auto state = Send(Request(bus::NewNullMessage("cmd.app.get_state", "kelvo")));
  app_->ReleaseUninstall();
  auto first_reply = first.get();

  for (const auto& refused : {second, tokens}) {
    EXPECT_EQ(ErrorText(refused), "another operation is already running, skipping message");
  }
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->type, "evt.app.state_report");
  EXPECT_EQ(Value(first_reply)["op_status"], "ok");
  EXPECT_EQ(first_reply->type, "evt.app.uninstall_report");
  EXPECT_EQ(app_->uninstall_calls, 1);
}

TEST_F(AppRoutesTest, ResetTellsTheInterfaceWhatToDoNext) {
  auto ok = Send(Request(bus::NewStringMessage("cmd.app.reset", "kelvo", "all")));
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->type, "evt.app.config_action_report");
  EXPECT_EQ(ok->GetRawObjectValue(),
            R"({"op":"cmd.app.reset","op_status":"ok","next":"reload","error_code":"",)"
            R"("error_text":""})");

  app_->reset_result = Fail("disk full");
  auto failed = Send(Request(bus::NewNullMessage("cmd.app.reset", "kelvo")));
  EXPECT_EQ(failed->GetRawObjectValue(),
            R"({"op":"cmd.app.reset","op_status":"error","next":"ok","error_code":"",)"
            R"("error_text":"failed to reset the application"})");
  EXPECT_EQ(logs_.Count("failed to reset the application"), 1);
}

TEST_F(AppRoutesTest, TokensAndLogoutReplyWithTheAuthenticationState) {
  app_->authorize_result = Fail("disk full");
  auto reply = Object("cmd.auth.set_tokens",
                      R"({"access_token":"at2","refresh_token":"rt2","expires_in":3600})");
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->type, "evt.auth.status_report");
  EXPECT_EQ(reply->GetRawObjectValue(),
            R"({"status":"NOT_AUTHENTICATED","error_text":"failed to authorize","error_code":""})");
  EXPECT_EQ(app_->last_tokens.refresh_token, "rt2");
  EXPECT_EQ(app_->last_tokens.expires_in, 3600);
  EXPECT_EQ(logs_.Count("application: failed to authorize"), 1);
  EXPECT_FALSE(logs_.Contains("rt2"));

  for (const char* bad : {R"({"access_token":5})", R"("token")", "null"}) {
    EXPECT_THAT(ErrorText(Object("cmd.auth.set_tokens", bad)),
                StartsWith("provided authorization credentials have an invalid format: "))
        << bad;
  }

  app_->logout_result = Fail("disk full");
  auto out = Send(Request(bus::NewNullMessage("cmd.auth.logout", "kelvo")));
  EXPECT_EQ(out->GetRawObjectValue(),
            R"({"status":"NOT_AUTHENTICATED","error_text":"failed to logout","error_code":""})");
}

TEST(AppTasks, FailedInitializationIsRetriedOneIntervalLaterWhileInStartupError) {
  testutil::LogCapture logs;
  auto lifecycle = std::make_shared<lifecycle::Lifecycle>();
  auto app = std::make_shared<FakeApp>(lifecycle);
  app->initialize_result = Fail("state file unreadable");
  auto tasks = TaskApp(app, lifecycle);
  ASSERT_EQ(tasks.size(), 4u);
  EXPECT_EQ(tasks[0].duration, Duration::zero());
  EXPECT_EQ(tasks[1].duration, std::chrono::minutes(5));
  EXPECT_EQ(tasks[2].duration, std::chrono::minutes(30));
  EXPECT_EQ(tasks[3].duration, std::chrono::minutes(1));

  ASSERT_TRUE(tasks[0].Vote());
  tasks[0].handler();
  EXPECT_EQ(lifecycle->AppState(), lifecycle::kAppStateStartupError);
  EXPECT_TRUE(logs.Contains("application: failed to initialize, retrying in 5m0s..."));

  // The retry task's run at start does nothing, even in "STARTUP_ERROR".
  EXPECT_FALSE(tasks[1].Vote());
  EXPECT_TRUE(tasks[1].Vote());
  app->initialize_result = Ok();
  lifecycle->SetAppState(lifecycle::kAppStateRunning);
  EXPECT_FALSE(tasks[1].Vote());
  EXPECT_TRUE(tasks[2].Vote());
  lifecycle->SetAppState(lifecycle::kAppStateNotConfigured);
  EXPECT_FALSE(tasks[2].Vote());
}

// A failed check leaves the cloud's tasks waiting for "CONNECTED": while a
// running app is disconnected the check comes again soon, and only then.
TEST(AppTasks, ADisconnectedRunningAppIsCheckedAgainSoon) {
  auto lifecycle = std::make_shared<lifecycle::Lifecycle>();
  auto app = std::make_shared<FakeApp>(lifecycle);
  auto tasks = TaskApp(app, lifecycle, {.recheck = std::chrono::seconds(7)});
  ASSERT_EQ(tasks.size(), 4u);
  const task::Task& recheck = tasks[3];
  EXPECT_EQ(recheck.duration, std::chrono::seconds(7));
  struct Case {
    std::string_view app_state;
    std::string_view connection_state;
    bool runs;
  };
  const Case cases[] = {
      {lifecycle::kAppStateRunning, lifecycle::kConnectionStateDisconnected, true},
      {lifecycle::kAppStateRunning, lifecycle::kConnectionStateConnected, false},
      {lifecycle::kAppStateRunning, lifecycle::kConnectionStateNA, false},
      {lifecycle::kAppStateNotConfigured, lifecycle::kConnectionStateDisconnected, false},
      {lifecycle::kAppStateStartupError, lifecycle::kConnectionStateDisconnected, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.app_state) + " " + std::string(c.connection_state));
    lifecycle->SetAppState(c.app_state);
    lifecycle->SetConnectionState(c.connection_state);
    EXPECT_EQ(recheck.Vote(), c.runs);
  }
  recheck.handler();
  EXPECT_EQ(app->check_calls, 1);
}

}  // namespace
}  // namespace kelvo::app
