/*
 * Runs the application through its public calls against a scripted cloud client, a real
 * configuration service in a temporary directory, and an adapter built on recording doubles. The
 * fixture writes the default files, loads them and wires everything together; a test then sets the
 * ping result or a device-list error and calls the application. Outcomes are read back from the
 * lifecycle states, the stored configuration, the adapter's things, the published messages and the
 * log. The device lister looks at the fixture's fields on each call, so changing them in the
 * middle of a test affects the next request.
 */
#include "internal/app/application.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "adapter/test_doubles.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace kelvo::internal::app {
namespace {

using namespace std::chrono_literals;
namespace lc = kelvo::lifecycle;

// A myUplink client whose ping the test controls; it can also hang until
// released, as a cloud that does not answer.
class FakeClient : public myuplink::Client {
 public:
  // The count goes up before the wait, so a hanging ping is already visible in Pings(). Waiting
  // gives up the mutex, which lets Release() and Pings() in meanwhile. The result is read after
  // the wait: a hanging ping returns what ping_result holds once it is released.
  Status Ping() override {
    std::unique_lock lock(mu_);
    ++pings;
    cv_.wait(lock, [&] { return !hang; });
    return ping_result;
  }
  // The remaining calls answer with an error, so code that came to depend on them here would see a
  // failure instead of made-up data.
  Result<myuplink::GetSystemsResponse> GetSystems() override { return Fail("unused"); }
  Result<myuplink::Device> GetDevice(std::string_view) override { return Fail("unused"); }
  Result<myuplink::GetPointsResponse> GetPoints(std::string_view,
                                                const std::vector<std::string>&) override {
    return Fail("unused");
  }
  Status SetPoints(std::string_view, const myuplink::PointValues&) override {
    return Fail("unused");
  }

  // The flag changes under the mutex, so a ping between testing the flag and falling asleep cannot
  // miss the wake-up.
  void Release() {
    std::lock_guard lock(mu_);
    hang = false;
    cv_.notify_all();
  }
  int Pings() {
    std::lock_guard lock(mu_);
    return pings;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  // A test may set this directly before the first check starts. Once a ping may be waiting, the
  // change has to go through Release(), or nothing wakes it.
  bool hang = false;
  int pings = 0;
  Status ping_result = Ok();
};

// The device field and the reset block both start hidden, so a test can tell whether the
// application revealed them. The login addresses are bare paths that still need a base address.
// The "configuration" text has two languages to show which of them a warning replaces.
constexpr char kTemplate[] = R"({
  "configs": [{"id": "selected_devices", "label": {"en": "Heaters"}, "val_t": "str_array",
               "ui": {"type": "list_checkbox"}, "val": {"default": []}, "hidden": true}],
  "ui_blocks": [
    {"id": "configuration", "text": {"en": "Choose your heaters", "nb": "Velg"},
     "configs": ["selected_devices"], "hidden": false},
    {"id": "reset", "buttons": ["reset"], "hidden": true}
  ],
  "auth": {"type": "oauth2_code_grant", "code_grant_login_page_url": "/oauth/authorize",
           "auth_endpoint": "/api/control/edge/proxy/auth-code"}
})";

// The instant the application's clock stands at.
const TimePoint kNow = TimePoint(std::chrono::seconds(1709294400));

class ApplicationTest : public ::testing::Test {
 protected:
  // The default files must exist before Load() reads them, and the configuration must be loaded
  // before the application that uses it is built.
  void SetUp() override {
    std::filesystem::create_directories(dir_.Path() + "/defaults");
    dir_.WriteFile("defaults/app-manifest.json", kTemplate);
    // The 200ms time-out keeps the hanging-cloud test short. The address ends in a slash and the
    // template's login path begins with one, so the manifest test also covers joining the two.
    dir_.WriteFile("defaults/config.json",
                   R"({"my_uplink_url":"https://api.example.test/","my_uplink_client_id":"cid",)"
                   R"("manifest_timeout":"200ms","log_level":"info","selected_devices":[],)"
                   R"("my_uplink_access_token":"","my_uplink_refresh_token":"",)"
                   R"("my_uplink_token_expiry":""})");
    config_ = std::make_shared<config::Service>(dir_.Path());
    ASSERT_TRUE(config_->Load());
    auto state = adapter::NewState(dir_.Path());
    ASSERT_TRUE(state);
    adapter_ = adapter::NewAdapter(publisher_, factory_, *state, "kelvo", "1");
    lifecycle_ = std::make_shared<lc::Lifecycle>();
    // nlohmann reads a list of name and value pairs as an object, so each info is an object with
    // the single member "device_id", not an array.
    devices_ = {{"dev-1", {{"device_id", "dev-1"}}}, {"dev-2", {{"device_id", "dev-2"}}}};
    app_ = NewApplication({.config = config_,
                           .lifecycle = lifecycle_,
                           .manifest_loader = manifest::NewLoader(dir_.Path()),
                           .adapter = adapter_,
                           .client = client_,
                           .available_devices = [this]() -> Result<std::vector<AvailableDevice>> {
                             if (devices_error_) return Fail(*devices_error_);
                             return devices_;
                           },
                           .partner_url = "https://partner.example.test",
                           .now = [] { return kNow; }});
  }

  // No value means that the request does not name the selection, while an empty list means that no
  // heater is selected. Configure treats the two differently, so tests must pick the right one.
  std::shared_ptr<config::Config> Selection(std::optional<std::vector<std::string>> ids) {
    auto record = config_->Factory();
    record->selected_devices = std::move(ids);
    return record;
  }

  // An address that cannot be translated back shows up as an empty string, so a comparison with
  // the expected identifiers fails instead of overlooking the thing.
  std::vector<std::string> ThingIDs() {
    std::vector<std::string> ids;
    for (const auto& t : adapter_->Things())
      ids.push_back(adapter_->ExchangeAddress(t->Address()).value_or(""));
    return ids;
  }

  testutil::TempDir dir_;
  testutil::LogCapture logs_;
  std::shared_ptr<adapter::fakes::RecordingPublisher> publisher_ =
      std::make_shared<adapter::fakes::RecordingPublisher>();
  std::shared_ptr<adapter::fakes::TestFactory> factory_ =
      std::make_shared<adapter::fakes::TestFactory>();
  std::shared_ptr<FakeClient> client_ = std::make_shared<FakeClient>();
  std::shared_ptr<config::Service> config_;
  std::shared_ptr<adapter::Adapter> adapter_;
  std::shared_ptr<lc::Lifecycle> lifecycle_;
  std::vector<AvailableDevice> devices_;
  // While this holds a text the lister fails with it, whatever devices_ contains.
  std::optional<std::string> devices_error_;
  std::shared_ptr<Application> app_;
};

TEST(JoinURLTest, PutsExactlyOneSlashBetween) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"https://api.myuplink.com", "/oauth/authorize", "https://api.myuplink.com/oauth/authorize"},
      {"https://api.myuplink.com/", "oauth/authorize", "https://api.myuplink.com/oauth/authorize"},
      {"https://api.myuplink.com//", "//oauth", "https://api.myuplink.com/oauth"},
      {"https://host/base", "x", "https://host/base/x"},
      {"https://host", "", "https://host"},
  };
  for (const auto& [base, path, want] : cases) EXPECT_EQ(JoinURL(base, path), want);
}

TEST_F(ApplicationTest, ManifestOffersTheAccountsHeatersAndCompletesTheLogin) {
  lifecycle_->SetAppState(lc::kAppStateRunning);
  auto manifest = app_->GetManifest();
  ASSERT_TRUE(manifest) << manifest.error().Text();
  auto& m = **manifest;
  // Asking for the manifest runs the connection check first; the fake's default ping result is a
  // success, hence the connected state.
  EXPECT_EQ(lifecycle_->ConnectionState(), lc::kConnectionStateConnected);
  EXPECT_EQ(m.auth.client_id, "cid");
  // The two addresses have different bases: the login page belongs to the configured API address,
  // the endpoint to the partner address. Different hosts make a mix-up visible.
  EXPECT_EQ(m.auth.code_grant_login_page_url, "https://api.example.test/oauth/authorize");
  EXPECT_EQ(m.auth.auth_endpoint, "https://partner.example.test/api/control/edge/proxy/auth-code");
  auto* field = m.GetAppConfig("selected_devices");
  ASSERT_NE(field, nullptr);
  EXPECT_FALSE(field->hidden);
  // Compared in member order: each option's "val" comes before its "label".
  EXPECT_EQ(field->ui.select, nlohmann::ordered_json::parse(R"([
      {"val":"dev-1","label":{"en":"dev-1"}},{"val":"dev-2","label":{"en":"dev-2"}}])"));
  EXPECT_EQ(m.GetUIBlock("configuration")->text->at("en"), "Choose your heaters");
  EXPECT_FALSE(m.GetUIBlock("reset")->hidden);

  // Not running: the reset block stays as the template has it. A failing
  // device list is a warning in the block, not a failure.
  lifecycle_->SetAppState(lc::kAppStateNotConfigured);
  devices_error_ = "client: request failed with status code 500";
  auto again = app_->GetManifest();
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->GetUIBlock("reset")->hidden);
  EXPECT_EQ((*again)->GetUIBlock("configuration")->text->at("en"),
            "Warning! Failed to retrieve any devices from MyUplink, please try again later.");
  // The warning replaces the English text alone; the other language keeps the template's words.
  EXPECT_EQ((*again)->GetUIBlock("configuration")->text->at("nb"), "Velg");
  // The first request revealed this field, yet it is hidden again here: changes made for one
  // answer must not carry over into the next.
  EXPECT_TRUE((*again)->GetAppConfig("selected_devices")->hidden);
}

TEST_F(ApplicationTest, ManifestIsAnsweredAfterTheTimeOutWhileTheCloudHangs) {
  client_->hang = true;
  auto begin = std::chrono::steady_clock::now();
  auto manifest = app_->GetManifest();
  auto elapsed = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(manifest);
  // The lower bound shows that the request waited out the full 200ms. The upper one is wide, to
  // leave room for a slow machine.
  EXPECT_GE(elapsed, 200ms);
  EXPECT_LT(elapsed, 5s);
  EXPECT_EQ(lifecycle_->ConnectionState(), lc::kConnectionStateDisconnected);
  EXPECT_EQ((*manifest)->GetUIBlock("configuration")->text->at("en"),
            "Warning! You're currently disconnected from MyUplink, please check your username "
            "and password or try again later.");
  EXPECT_TRUE(logs_.Contains(
      "application: check of connection status timeouted, assuming disconnected state"));

  // A second request waits for the check in flight instead of starting one.
  ASSERT_TRUE(app_->GetManifest());
  // The ping is counted as soon as it is entered, so a second check would show as 2 even though
  // neither had finished.
  EXPECT_EQ(client_->Pings(), 1);

  // The check still sets the states when it finally ends.
  client_->Release();
  // Release() only wakes the check, which sets the states later on its own thread, so the test has
  // to poll. The deadline turns a state that never arrives into a failed expectation instead of an
  // endless loop.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (lifecycle_->ConnectionState() != lc::kConnectionStateConnected &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(lifecycle_->ConnectionState(), lc::kConnectionStateConnected);
}

TEST_F(ApplicationTest, ConfigureEnsuresTheSelectedThingsAndStoresTheSelection) {
  // "gone" is not among the account's heaters: it gets no thing but stays in the stored selection,
  // so the two lists differ on purpose.
  ASSERT_TRUE(app_->Configure(Selection(std::vector<std::string>{"dev-2", "gone"})));
  EXPECT_EQ(ThingIDs(), std::vector<std::string>{"dev-2"});
  EXPECT_EQ(config_->GetSelectedDevices(), (std::vector<std::string>{"dev-2", "gone"}));

  // Not naming the selection changes nothing.
  ASSERT_TRUE(app_->Configure(Selection(std::nullopt)));
  EXPECT_EQ(ThingIDs(), std::vector<std::string>{"dev-2"});

  // An empty one destroys every thing and is stored.
  ASSERT_TRUE(app_->Configure(Selection(std::vector<std::string>{})));
  EXPECT_TRUE(ThingIDs().empty());
  EXPECT_TRUE(config_->GetSelectedDevices().empty());

  devices_error_ = "cloud down";
  auto failed = app_->Configure(Selection(std::vector<std::string>{"dev-1"}));
  ASSERT_FALSE(failed);
  // The caller's text is the general message; the lister's own "cloud down" is not part of it.
  EXPECT_EQ(failed.error().Text(), "failed to retrieve available devices");
  EXPECT_TRUE(logs_.Contains("application: failed to retrieve available devices"));

  // A manifest is also a JSON model, so this compiles; the wrong type can only be refused at run
  // time.
  auto wrong = app_->Configure(std::make_shared<manifest::Manifest>());
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "received an invalid configuration");
  EXPECT_TRUE(logs_.Contains("application: invalid config received, should be of "));
}

TEST_F(ApplicationTest, TokensLogoutAndRestartMoveTheStates) {
  // This creates the thing that must still be there after the logout further down.
  ASSERT_TRUE(app_->Configure(Selection(std::vector<std::string>{"dev-1"})));

  // Tokens whose first check fails stay stored; the app is not configured.
  client_->ping_result = Fail("client: request failed with status code 401");
  // Authorize reports success although the ping fails. The failed check shows only in the
  // lifecycle states.
  ASSERT_TRUE(app_->Authorize({.access_token = "at", .expires_in = 3600, .refresh_token = "rt"}));
  EXPECT_EQ(config_->GetMyUplinkRefreshToken(), "rt");
  EXPECT_EQ(lifecycle_->GetAllStates().app, lc::kAppStateNotConfigured);
  EXPECT_EQ(lifecycle_->AuthState(), lc::kAuthStateNotAuthenticated);

  // The next start finds the refresh token.
  client_->ping_result = Ok();
  ASSERT_TRUE(app_->Initialize());
  auto states = lifecycle_->GetAllStates();
  EXPECT_EQ(states.app, lc::kAppStateRunning);
  EXPECT_EQ(states.config, lc::kConfigStateConfigured);
  EXPECT_EQ(states.auth, lc::kAuthStateAuthenticated);
  EXPECT_EQ(states.connection, lc::kConnectionStateConnected);

  // Logout forgets the tokens and keeps the things.
  client_->ping_result = Fail("client: no refresh token has been set");
  // The fake does not look at the stored tokens, so the ping error a client without tokens would
  // give is set by hand before the logout.
  ASSERT_TRUE(app_->Logout());
  EXPECT_EQ(config_->GetMyUplinkAccessToken(), "");
  EXPECT_EQ(config_->GetMyUplinkRefreshToken(), "");
  EXPECT_EQ(lifecycle_->AppState(), lc::kAppStateNotConfigured);
  EXPECT_EQ(lifecycle_->ConnectionState(), lc::kConnectionStateDisconnected);
  EXPECT_EQ(ThingIDs(), std::vector<std::string>{"dev-1"});

  // Without a refresh token a start leaves everything not configured.
  ASSERT_TRUE(app_->Initialize());
  states = lifecycle_->GetAllStates();
  EXPECT_EQ(states.app, lc::kAppStateNotConfigured);
  EXPECT_EQ(states.auth, lc::kAuthStateNotAuthenticated);
  EXPECT_EQ(states.connection, lc::kConnectionStateDisconnected);
}

// The user interface may send any 64-bit number of seconds: the expiry
// counts from now, and values beyond a century either way are held there
// instead of wrapping round.
TEST_F(ApplicationTest, AuthorizeStoresTheExpiryCountedFromNow) {
  // A century here is 100 years of 365 days, 3,153,600,000 seconds, without leap days. The first
  // factor is 64 bits wide because the product does not fit in 32.
  constexpr auto kCentury = std::chrono::seconds(int64_t{100} * 365 * 24 * 3600);
  const struct {
    int64_t expires_in;
    TimePoint want;
  } cases[] = {
      {3600, kNow + 1h},
      {0, kNow},
      {-60, kNow - 60s},
      {std::numeric_limits<int64_t>::max(), kNow + kCentury},
      {std::numeric_limits<int64_t>::min(), kNow - kCentury},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in);
    ASSERT_TRUE(
        app_->Authorize({.access_token = "at", .expires_in = c.expires_in, .refresh_token = "rt"}));
    // The expiry is stored as text and parsed again on reading, so this also checks that the
    // instant survives the round trip.
    EXPECT_EQ(config_->GetMyUplinkTokenExpiresAt(), c.want);
  }
}

TEST_F(ApplicationTest, LogoutStoresTheZeroTimeNotTheEpoch) {
  ASSERT_TRUE(app_->Authorize({.access_token = "at", .expires_in = 60, .refresh_token = "rt"}));
  ASSERT_TRUE(app_->Logout());

  // The getter also returns the zero time for text it cannot parse, so this alone would pass with
  // an empty expiry. The saved file below settles what was really written.
  EXPECT_TRUE(IsZero(config_->GetMyUplinkTokenExpiresAt()));
  auto saved = nlohmann::json::parse(dir_.ReadFile("data/config.json"));
  EXPECT_EQ(saved["my_uplink_token_expiry"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(saved["my_uplink_access_token"], "");
  EXPECT_EQ(saved["my_uplink_refresh_token"], "");
}

TEST_F(ApplicationTest, ResetClearsThingsAndConfiguration) {
  ASSERT_TRUE(app_->Authorize({.access_token = "at", .expires_in = 60, .refresh_token = "rt"}));
  ASSERT_TRUE(app_->Configure(Selection(std::vector<std::string>{"dev-1", "dev-2"})));
  EXPECT_EQ(lifecycle_->AppState(), lc::kAppStateRunning);
  // Messages from the preparation are taken out first, so the count below covers Reset alone.
  publisher_->Take();

  ASSERT_TRUE(app_->Reset());
  EXPECT_TRUE(ThingIDs().empty());
  int exclusions = 0;
  for (const auto& p : publisher_->Take())
    exclusions += p.message.type == "evt.thing.exclusion_report";
  // One report for each of the two things that were selected.
  EXPECT_EQ(exclusions, 2);
  EXPECT_EQ(config_->GetMyUplinkRefreshToken(), "");
  EXPECT_TRUE(config_->GetSelectedDevices().empty());
  // A reset removes the saved file; it does not leave one filled with defaults.
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/data/config.json"));
  auto states = lifecycle_->GetAllStates();
  EXPECT_EQ(states.app, lc::kAppStateNotConfigured);
  EXPECT_EQ(states.config, lc::kConfigStateNotConfigured);
  EXPECT_EQ(states.connection, lc::kConnectionStateDisconnected);
  EXPECT_EQ(states.auth, lc::kAuthStateNotAuthenticated);
}

}  // namespace
}  // namespace kelvo::internal::app
