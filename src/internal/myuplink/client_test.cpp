#include "internal/myuplink/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "internal/myuplink/points.h"
#include "testutil/https_server.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace kelvo::internal::myuplink {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr char kRefreshPath[] = "/api/control/edge/proxy/refresh";
constexpr char kHubToken[] = "hub-token-1";

// An instant the tests' clock starts from.
const TimePoint kStart = TimePoint(1709294400s);

// What the fake myUplink API received.
struct Seen {
  std::string method;
  std::string target;  // path and query exactly as sent
  std::string body;
  std::string authorization;
  std::string content_type;
  std::string accept;
};

struct Answer {
  int status;
  std::string body;
};

// A fake myUplink API and a fake partner proxy, both HTTPS on loopback, and a
// work directory whose configuration the client reads and saves into.
//
// The API answers each request with the next queued answer, or with 200 and
// `api_body_` when none is queued; a queued status 0 stalls until the test
// ends. The proxy answers refresh N (counting from 1) with access token
// "at-N", refresh token "rt-N" and one hour of validity, unless
// `proxy_status_` or `proxy_body_` says otherwise.
class MyUplinkClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = [this](const httplib::Request& req, httplib::Response& res) {
      Answer answer;
      {
        std::unique_lock lock(mu_);
        answer = {200, api_body_};
        seen_.push_back({req.method, req.target, req.body, req.get_header_value("Authorization"),
                         req.get_header_value("Content-Type"), req.get_header_value("Accept")});
        if (!answers_.empty()) {
          answer = answers_.front();
          answers_.pop_front();
        }
        if (answer.status == 0) {
          cv_.wait_for(lock, 30s, [&] { return released_; });
          answer.status = 200;
        }
      }
      res.status = answer.status;
      if (!answer.body.empty()) res.set_content(answer.body, "application/json");
    };
    api_.Server().Get(".*", api);
    api_.Server().Patch(".*", api);
    proxy_.Server().Post(kRefreshPath, [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      int n = ++refreshes_;
      refresh_bodies_.push_back(req.body);
      refresh_authorizations_.push_back(req.get_header_value("Authorization"));
      cv_.notify_all();
      cv_.wait(lock, [&] { return !refresh_gate_closed_ || released_; });
      if (hold_first_refresh_ && n == 1) {
        // Gives a second refresh, if the client wrongly lets one through,
        // the time to arrive while the first is still in progress.
        cv_.wait_for(lock, 300ms, [&] { return refreshes_ > 1 || released_; });
      }
      res.status = proxy_status_;
      std::string body = proxy_body_;
      if (body.empty()) {
        body = nlohmann::json{{"access_token", "at-" + std::to_string(n)},
                              {"token_type", "Bearer"},
                              {"expires_in", 3600},
                              {"refresh_token", "rt-" + std::to_string(n)}}
                   .dump();
      }
      res.set_content(body, "application/json");
    });
    ASSERT_TRUE(api_.Start());
    ASSERT_TRUE(proxy_.Start());
    std::filesystem::create_directories(dir_.File("defaults"));
  }

  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    api_.Stop();
    proxy_.Stop();
  }

  // Writes the defaults file with these credentials and address and loads
  // the configuration from it.
  void Configure(const std::string& access_token, const std::string& refresh_token,
                 TimePoint expires_at, std::string url = "") {
    if (url.empty()) url = api_.BaseUrl();
    std::filesystem::remove_all(dir_.File("data"));
    nlohmann::json defaults = {
        {"log_level", "info"},
        {"my_uplink_url", url},
        {"my_uplink_access_token", access_token},
        {"my_uplink_refresh_token", refresh_token},
        {"my_uplink_token_expiry", IsZero(expires_at) ? "" : config::FormatTokenExpiry(expires_at)},
    };
    dir_.WriteFile("defaults/config.json", defaults.dump(1, '\t'));
    config_ = config::NewConfigService(dir_.Path());
    ASSERT_TRUE(config_->Load().has_value());
  }

  // A configuration whose access token "at-0" is valid for another hour.
  void ConfigureValid(std::string url = "") { Configure("at-0", "rt-0", kStart + 1h, url); }

  std::shared_ptr<Client> MakeClient(std::string ca_file = "", Duration timeout = 0s) {
    auto proxy = auth::NewProxyClient({.partner_code = "kelvo",
                                       .token = kHubToken,
                                       .url = proxy_.BaseUrl(),
                                       .timeout = 10s,
                                       .ca_file = proxy_.CaFile()});
    return NewClient(proxy, config_,
                     {.timeout = timeout,
                      .ca_file = ca_file.empty() ? api_.CaFile() : ca_file,
                      .now = [this] { return kStart + std::chrono::seconds(clock_.load()); }});
  }

  void SetApiBody(std::string body) {
    std::lock_guard lock(mu_);
    api_body_ = std::move(body);
  }
  void SetProxyAnswer(int status, std::string body = "") {
    std::lock_guard lock(mu_);
    proxy_status_ = status;
    proxy_body_ = std::move(body);
  }
  void HoldFirstRefresh() {
    std::lock_guard lock(mu_);
    hold_first_refresh_ = true;
  }
  // While closed, the proxy holds every refresh until the gate opens.
  void SetRefreshGate(bool closed) {
    {
      std::lock_guard lock(mu_);
      refresh_gate_closed_ = closed;
    }
    cv_.notify_all();
  }
  bool WaitForRefreshes(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return refreshes_ >= n; });
  }
  // Forgets what the fakes saw so far.
  void ClearSeen() {
    std::lock_guard lock(mu_);
    seen_.clear();
    refreshes_ = 0;
    refresh_bodies_.clear();
    refresh_authorizations_.clear();
  }

  void Queue(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    answers_.insert(answers_.end(), answers.begin(), answers.end());
  }
  std::vector<Seen> ApiSeen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> Authorizations() {
    std::vector<std::string> out;
    for (const auto& s : ApiSeen()) out.push_back(s.authorization);
    return out;
  }
  int Refreshes() {
    std::lock_guard lock(mu_);
    return refreshes_;
  }
  std::vector<std::string> RefreshBodies() {
    std::lock_guard lock(mu_);
    return refresh_bodies_;
  }
  std::vector<std::string> RefreshAuthorizations() {
    std::lock_guard lock(mu_);
    return refresh_authorizations_;
  }
  // The configuration file as saved.
  nlohmann::json Saved() const { return nlohmann::json::parse(dir_.ReadFile("data/config.json")); }

  testutil::HttpsServer api_;
  testutil::HttpsServer proxy_;
  testutil::TempDir dir_;
  std::shared_ptr<config::Service> config_;
  // Seconds since kStart on the client's clock.
  std::atomic<int64_t> clock_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::deque<Answer> answers_;
  std::string api_body_ = "{}";
  std::vector<Seen> seen_;
  int refreshes_ = 0;
  std::vector<std::string> refresh_bodies_;
  std::vector<std::string> refresh_authorizations_;
  int proxy_status_ = 200;
  std::string proxy_body_;
  bool hold_first_refresh_ = false;
  bool refresh_gate_closed_ = false;
};

TEST_F(MyUplinkClientTest, UnusableAccessTokenIsRefreshedFirstSentAndSaved) {
  const struct {
    std::string name;
    std::string access_token;
    TimePoint expires_at;
  } cases[] = {
      {"empty token", "", kStart + 1h},
      {"zero expiry", "at-0", ZeroTime()},
      {"expired a second ago", "at-0", kStart - 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.access_token, "rt-0", c.expires_at);
    ClearSeen();
    auto client = MakeClient();

    ASSERT_TRUE(client->Ping().has_value());

    EXPECT_THAT(RefreshBodies(), ElementsAre(R"({"refreshToken":"rt-0","partnerCode":"kelvo"})"));
    EXPECT_THAT(RefreshAuthorizations(), ElementsAre(std::string("Bearer ") + kHubToken));
    EXPECT_THAT(Authorizations(), ElementsAre("Bearer at-1"));
    auto saved = Saved();
    EXPECT_EQ(saved["my_uplink_access_token"], "at-1");
    EXPECT_EQ(saved["my_uplink_refresh_token"], "rt-1");
    EXPECT_EQ(saved["my_uplink_token_expiry"], config::FormatTokenExpiry(kStart + 1h));
  }
}

TEST_F(MyUplinkClientTest, TokenIsUsedUntilTheMomentItExpires) {
  Configure("at-0", "rt-0", kStart + 1s);
  auto client = MakeClient();

  ASSERT_TRUE(client->Ping().has_value());
  clock_ = 1;  // exactly at the expiry: still valid
  ASSERT_TRUE(client->Ping().has_value());
  EXPECT_EQ(Refreshes(), 0);

  clock_ = 2;
  ASSERT_TRUE(client->Ping().has_value());
  ASSERT_TRUE(client->Ping().has_value());

  EXPECT_EQ(Refreshes(), 1);
  EXPECT_THAT(Authorizations(),
              ElementsAre("Bearer at-0", "Bearer at-0", "Bearer at-1", "Bearer at-1"));
  EXPECT_EQ(config_->GetMyUplinkTokenExpiresAt(), kStart + 2s + 1h);
}

TEST_F(MyUplinkClientTest, RefusedTokenIsRefreshedOnceAndTheRequestRepeatedOnce) {
  ConfigureValid();
  SetApiBody(R"({"id":"dev-1","connectionState":"Connected"})");
  Queue({{401, "expired"}});
  auto client = MakeClient();

  auto device = client->GetDevice("dev-1");

  ASSERT_TRUE(device.has_value()) << device.error().Text();
  EXPECT_EQ(device->id, "dev-1");
  EXPECT_TRUE(device->IsConnected());
  EXPECT_EQ(Refreshes(), 1);
  auto seen = ApiSeen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer at-0");
  EXPECT_EQ(seen[1].authorization, "Bearer at-1");
  EXPECT_EQ(seen[1].target, seen[0].target);
  EXPECT_EQ(seen[1].accept, "application/json");
  EXPECT_EQ(Saved()["my_uplink_access_token"], "at-1");
}

TEST_F(MyUplinkClientTest, RepeatedRequestKeepsMethodAndBody) {
  ConfigureValid();
  Queue({{401, ""}, {204, ""}});
  auto client = MakeClient();

  ASSERT_TRUE(client->SetPoints("dev-1", {{"500", int64_t{4}}}).has_value());

  auto seen = ApiSeen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& s : seen) {
    EXPECT_EQ(s.method, "PATCH");
    EXPECT_EQ(s.body, R"({"500":4})");
    EXPECT_EQ(s.content_type, "application/json");
  }
  EXPECT_EQ(seen[1].authorization, "Bearer at-1");
}

TEST_F(MyUplinkClientTest, SecondRefusalEndsWithTheStatusError) {
  ConfigureValid();
  Queue({{401, "expired"}, {401, "still refused"}, {200, "{}"}});
  auto client = MakeClient();

  auto systems = client->GetSystems();

  ASSERT_FALSE(systems.has_value());
  EXPECT_EQ(systems.error().Text(),
            "client: failed to do request /v2/systems/me: client: request failed with status "
            "code 401: still refused");
  EXPECT_EQ(Refreshes(), 1);
  EXPECT_THAT(Authorizations(), ElementsAre("Bearer at-0", "Bearer at-1"));
}

TEST_F(MyUplinkClientTest, TokenFailuresEndTheRequestBeforeItIsSent) {
  const std::string proxy_500 =
      "proxy proxyClient: failed to retrieve token from partner API, received status code: 500";
  const struct {
    std::string name;
    std::string access_token;
    std::string refresh_token;
    int proxy_status;
    std::string text;
  } cases[] = {
      {"logged out", "", "", 200,
       "client: failed to do request /v2/protected-ping: client: no refresh token has been set"},
      {"proxy fails", "", "rt-0", 500,
       "client: failed to do request /v2/protected-ping: client: failed to refresh token: " +
           proxy_500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.access_token, c.refresh_token, ZeroTime());
    SetProxyAnswer(c.proxy_status);
    auto client = MakeClient();
    testutil::LogCapture logs;

    auto pinged = client->Ping();

    ASSERT_FALSE(pinged.has_value());
    EXPECT_EQ(pinged.error().Text(), c.text);
    EXPECT_THAT(ApiSeen(), IsEmpty());
    EXPECT_THAT(logs.Messages(), IsEmpty());
    EXPECT_EQ(config_->GetMyUplinkRefreshToken(), c.refresh_token);
  }
}

TEST_F(MyUplinkClientTest, FailedRefreshAfterRefusalDiscardsTheAnswer) {
  ConfigureValid();
  Queue({{401, "expired"}});
  SetProxyAnswer(500);
  auto client = MakeClient();

  auto systems = client->GetSystems();

  ASSERT_FALSE(systems.has_value());
  EXPECT_EQ(systems.error().Text(),
            "client: failed to do request /v2/systems/me: client: failed to authorize: client: "
            "failed to refresh token: proxy proxyClient: failed to retrieve token from partner "
            "API, received status code: 500");
  EXPECT_EQ(ApiSeen().size(), 1u);
}

TEST_F(MyUplinkClientTest, UnsavableTokensFailTheRequestButStayInMemory) {
  Configure("", "rt-0", ZeroTime());
  std::filesystem::remove_all(dir_.File("data"));
  dir_.WriteFile("data", "not a directory");
  auto client = MakeClient();

  auto pinged = client->Ping();

  ASSERT_FALSE(pinged.has_value());
  EXPECT_THAT(pinged.error().Text(),
              StartsWith("client: failed to do request /v2/protected-ping: client: failed to "
                         "persist credentials: storage: "));
  EXPECT_THAT(ApiSeen(), IsEmpty());
  EXPECT_EQ(config_->GetMyUplinkAccessToken(), "at-1");

  // The token in memory serves the next request without another refresh.
  EXPECT_TRUE(client->Ping().has_value());
  EXPECT_EQ(Refreshes(), 1);
  EXPECT_THAT(Authorizations(), ElementsAre("Bearer at-1"));
}

TEST_F(MyUplinkClientTest, RefreshAnswerWithoutRefreshTokenKeepsTheStoredOne) {
  Configure("", "rt-0", ZeroTime());
  SetProxyAnswer(200, R"({"access_token":"at-x","expires_in":3600})");
  auto client = MakeClient();

  ASSERT_TRUE(client->Ping().has_value());

  EXPECT_EQ(Saved()["my_uplink_access_token"], "at-x");
  EXPECT_EQ(Saved()["my_uplink_refresh_token"], "rt-0");
}

TEST_F(MyUplinkClientTest, HugeExpiresInIsCappedInsteadOfOverflowing) {
  Configure("", "rt-0", ZeroTime());
  SetProxyAnswer(200, nlohmann::json{{"access_token", "at-x"},
                                     {"refresh_token", "rt-x"},
                                     {"expires_in", std::numeric_limits<int64_t>::max()}}
                          .dump());
  auto client = MakeClient();

  ASSERT_TRUE(client->Ping().has_value());
  clock_ = int64_t{50} * 365 * 24 * 3600;
  ASSERT_TRUE(client->Ping().has_value());

  EXPECT_EQ(Refreshes(), 1);
  EXPECT_GT(config_->GetMyUplinkTokenExpiresAt(), kStart + std::chrono::hours(24 * 365 * 99));
}

// A renewal takes as long as the proxy does; whatever replaced the
// credentials meanwhile (the user logging out, a reset, new tokens from the
// user) must not be undone by the late answer, in memory or on disk.
TEST_F(MyUplinkClientTest, RefreshInFlightNeverUndoesAReplacementOfTheCredentials) {
  const struct {
    std::string name;
    std::function<void(config::Service&)> replace;
    bool request_succeeds;
    std::string access_token, refresh_token;  // afterwards, in memory
    bool file_kept;
  } cases[] = {
      {"logout",
       [](config::Service& c) { ASSERT_TRUE(c.SetMyUplinkCredentials("", "", ZeroTime())); }, false,
       "", "", true},
      {"reset", [](config::Service& c) { ASSERT_TRUE(c.Reset()); }, false, "", "", false},
      {"new tokens",
       [](config::Service& c) {
         ASSERT_TRUE(c.SetMyUplinkCredentials("at-new", "rt-new", kStart + 1h));
       },
       true, "at-new", "rt-new", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ClearSeen();
    Configure("at-0", "rt-0", kStart - 1s);
    // What a reset falls back to: the shipped defaults hold no tokens.
    dir_.WriteFile("defaults/config.json",
                   nlohmann::json{{"my_uplink_url", api_.BaseUrl()}}.dump(1, '\t'));
    auto client = MakeClient();
    SetRefreshGate(true);
    Status pinged;
    std::thread request([&] { pinged = client->Ping(); });
    ASSERT_TRUE(WaitForRefreshes(1));

    tc.replace(*config_);
    SetRefreshGate(false);
    request.join();

    EXPECT_EQ(pinged.has_value(), tc.request_succeeds) << (pinged ? "" : pinged.error().Text());
    if (!tc.request_succeeds) {
      EXPECT_THAT(pinged.error().Text(),
                  HasSubstr("client: the credentials were replaced while the token was being "
                            "renewed"));
      EXPECT_THAT(ApiSeen(), IsEmpty());
    } else {
      EXPECT_THAT(Authorizations(), ElementsAre("Bearer at-new"));
    }
    EXPECT_EQ(config_->GetMyUplinkAccessToken(), tc.access_token);
    EXPECT_EQ(config_->GetMyUplinkRefreshToken(), tc.refresh_token);
    ASSERT_EQ(std::filesystem::exists(dir_.File("data/config.json")), tc.file_kept);
    if (tc.file_kept) {
      EXPECT_EQ(Saved()["my_uplink_access_token"], tc.access_token);
      EXPECT_EQ(Saved()["my_uplink_refresh_token"], tc.refresh_token);
    }
  }
}

TEST_F(MyUplinkClientTest, ConcurrentRequestsWithAnExpiredTokenRefreshOnce) {
  Configure("at-0", "rt-0", kStart - 1s);
  HoldFirstRefresh();
  SetApiBody("[]");
  auto client = MakeClient();
  constexpr int kThreads = 20;
  std::atomic<int> failures = 0;

  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        bool ok = i % 2 == 0 ? client->Ping().has_value()
                             : client->GetPoints("dev-1", {"102"}).has_value();
        if (!ok) ++failures;
      });
    }
  }

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Refreshes(), 1);
  auto authorizations = Authorizations();
  ASSERT_EQ(authorizations.size(), size_t{kThreads});
  for (const auto& a : authorizations) EXPECT_EQ(a, "Bearer at-1");
  EXPECT_EQ(Saved()["my_uplink_access_token"], "at-1");
}

TEST_F(MyUplinkClientTest, SuccessStatusesAndEmptyBodies) {
  ConfigureValid();
  auto client = MakeClient();
  const std::string empty_body =
      "client: failed to unmarshal response body: json: unexpected end "
      "of input";
  const struct {
    std::string name;
    Answer answer;
    std::function<Status()> call;
    std::string error;  // empty: success
  } cases[] = {
      {"ping 204", {204, ""}, [&] { return client->Ping(); }, ""},
      {"ping 200 with a body", {200, R"({"ok":true})"}, [&] { return client->Ping(); }, ""},
      {"set points 204",
       {204, ""},
       [&] {
         return client->SetPoints("dev-1", {{"527", 55.0}});
       },
       ""},
      {"set points 201", {201, ""}, [&] { return client->SetPoints("dev-1", {}); }, ""},
      {"device 204 empty",
       {204, ""},
       [&]() -> Status {
         auto r = client->GetDevice("dev-1");
         if (!r) return std::unexpected(r.error());
         return Ok();
       },
       "client: failed to do request /v2/devices/dev-1: " + empty_body},
      {"systems 200 empty",
       {200, ""},
       [&]() -> Status {
         auto r = client->GetSystems();
         if (!r) return std::unexpected(r.error());
         return Ok();
       },
       "client: failed to do request /v2/systems/me: " + empty_body},
      {"points 200 not a list",
       {200, R"({"value":1})"},
       [&]() -> Status {
         auto r = client->GetPoints("dev-1", {"102"});
         if (!r) return std::unexpected(r.error());
         return Ok();
       },
       "client: failed to do request /v2/devices/dev-1/points: client: failed to unmarshal "
       "response body: json: cannot unmarshal object into GetPointsResponse"},
      {"systems 500",
       {500, "boom"},
       [&]() -> Status {
         auto r = client->GetSystems();
         if (!r) return std::unexpected(r.error());
         return Ok();
       },
       "client: failed to do request /v2/systems/me: client: request failed with status code "
       "500: boom"},
      {"set points 404",
       {404, R"({"title":"no such device"})"},
       [&] {
         return client->SetPoints("dev-1", {{"500", int64_t{4}}});
       },
       "client: failed to do request /v2/devices/dev-1/points: client: request failed with "
       "status code 404: {\"title\":\"no such device\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue({c.answer});
    auto status = c.call();
    if (c.error.empty()) {
      EXPECT_TRUE(status.has_value()) << status.error().Text();
    } else {
      ASSERT_FALSE(status.has_value());
      EXPECT_EQ(status.error().Text(), c.error);
    }
  }
  EXPECT_EQ(Refreshes(), 0);
}

TEST_F(MyUplinkClientTest, AnswersAreDecodedIntoTheirRecords) {
  ConfigureValid();
  auto client = MakeClient();

  SetApiBody(R"({"page":1,"itemsPerPage":10,"numItems":1,"systems":[{"systemId":"s-1",
      "name":"Home","hasAlarm":true,"devices":[{"id":"dev-1","connectionState":"Disconnected",
      "product":{"serialNumber":"123","name":"Heater"}}]}]})");
  auto systems = client->GetSystems();
  ASSERT_TRUE(systems.has_value()) << systems.error().Text();
  ASSERT_EQ(systems->systems.size(), 1u);
  EXPECT_EQ(systems->num_items, 1);
  EXPECT_TRUE(systems->systems[0].has_alarm);
  ASSERT_EQ(systems->systems[0].devices.size(), 1u);
  EXPECT_EQ(systems->systems[0].devices[0].product.serial_number, "123");
  EXPECT_FALSE(systems->systems[0].devices[0].IsConnected());

  SetApiBody(R"([{"parameterId":"528","value":41.5},{"parameterId":"505","strVal":"On"}])");
  auto points = client->GetPoints("dev-1", {"528", "505"});
  ASSERT_TRUE(points.has_value()) << points.error().Text();
  ASSERT_EQ(points->points.size(), 2u);
  EXPECT_EQ(points->Points().temperature, 41.5);
  EXPECT_TRUE(points->Points().heater_enabled);
}

TEST_F(MyUplinkClientTest, RequestsUseTheirPathsQueriesAndHeaders) {
  ConfigureValid();
  auto client = MakeClient();
  SetApiBody("[]");

  ASSERT_TRUE(client->Ping().has_value());
  ASSERT_TRUE(client->GetPoints("dev-1", {"102", "200"}).has_value());
  ASSERT_TRUE(client->GetPoints("dev-1", {"527"}).has_value());
  ASSERT_TRUE(client->GetPoints("dev-1", {}).has_value());
  ASSERT_TRUE(client->SetPoints("dev-1", {{"500", int64_t{4}}}).has_value());

  auto seen = ApiSeen();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/v2/protected-ping");
  EXPECT_NE(seen[0].accept, "application/json");
  EXPECT_EQ(seen[0].content_type, "");
  EXPECT_EQ(seen[1].target, "/v2/devices/dev-1/points?parameters=102%2C200");
  EXPECT_EQ(seen[1].accept, "application/json");
  EXPECT_EQ(seen[1].content_type, "");
  EXPECT_EQ(seen[2].target, "/v2/devices/dev-1/points?parameters=527");
  EXPECT_EQ(seen[3].target, "/v2/devices/dev-1/points?parameters=");
  EXPECT_EQ(seen[4].method, "PATCH");
  EXPECT_EQ(seen[4].target, "/v2/devices/dev-1/points");
  EXPECT_NE(seen[4].accept, "application/json");
  EXPECT_EQ(seen[4].content_type, "application/json");
  for (const auto& s : seen) EXPECT_EQ(s.authorization, "Bearer at-0");
}

TEST_F(MyUplinkClientTest, DeviceIdentifiersStayOnePathSegment) {
  ConfigureValid();
  auto client = MakeClient();
  SetApiBody(R"({"id":"x"})");
  const struct {
    std::string id;
    std::string target;
  } cases[] = {
      {"abc-123", "/v2/devices/abc-123"},
      {"a/b?c#d", "/v2/devices/a%2Fb%3Fc%23d"},
      {"..", "/v2/devices/%2E%2E"},
      {"../../v2/systems/me", "/v2/devices/..%2F..%2Fv2%2Fsystems%2Fme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    ClearSeen();
    ASSERT_TRUE(client->GetDevice(c.id).has_value());
    auto seen = ApiSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, c.target);
  }

  // Error texts name the identifier as given.
  Queue({{500, "x"}});
  auto device = client->GetDevice("a/b");
  ASSERT_FALSE(device.has_value());
  EXPECT_THAT(device.error().Text(), StartsWith("client: failed to do request /v2/devices/a/b: "));
}

TEST_F(MyUplinkClientTest, SetPointsBodyIsExact) {
  ConfigureValid();
  auto client = MakeClient();
  const struct {
    PointValues values;
    std::string body;
  } cases[] = {
      {{{"527", 61.0}, {"500", int64_t{4}}, {"517", int64_t{3}}}, R"({"500":4,"517":3,"527":61})"},
      {{{"300", 47.5}, {"527", 47.5}}, R"({"300":47.5,"527":47.5})"},
      {{{"500", int64_t{-1}}, {"1000", 0.1}}, R"({"1000":0.1,"500":-1})"},
      {{}, "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ClearSeen();
    ASSERT_TRUE(client->SetPoints("dev-1", c.values).has_value());
    auto seen = ApiSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, c.body);
  }
}

TEST_F(MyUplinkClientTest, UnencodableValueIsNotSent) {
  ConfigureValid();
  auto client = MakeClient();

  auto status = client->SetPoints("dev-1", {{"527", std::nan("")}});

  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().Text(),
            "client: failed to do request /v2/devices/dev-1/points: client: failed to marshal "
            "input payload: json: unsupported value: NaN");
  EXPECT_THAT(ApiSeen(), IsEmpty());
}

TEST_F(MyUplinkClientTest, ConfiguredAddressLosesItsPath) {
  for (const std::string suffix : {"/api", "/api/v9/", "/"}) {
    SCOPED_TRACE(suffix);
    ConfigureValid(api_.BaseUrl() + suffix);
    ClearSeen();
    auto client = MakeClient();
    SetApiBody("[]");

    ASSERT_TRUE(client->GetPoints("dev-1", {"102", "200"}).has_value());

    auto seen = ApiSeen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v2/devices/dev-1/points?parameters=102%2C200");
  }
}

TEST_F(MyUplinkClientTest, AddressIsReadFromTheConfigurationAtEachRequest) {
  ConfigureValid();
  auto client = MakeClient();
  ASSERT_TRUE(client->Ping().has_value());

  ASSERT_TRUE(config_->SetMyUplinkURL("https://127.0.0.1:1").has_value());
  auto pinged = client->Ping();

  ASSERT_FALSE(pinged.has_value());
  EXPECT_THAT(pinged.error().Text(),
              StartsWith("client: failed to do request /v2/protected-ping: client: failed to "
                         "execute request: Get \"https://127.0.0.1:1/v2/protected-ping\": "));
  EXPECT_EQ(ApiSeen().size(), 1u);
}

TEST_F(MyUplinkClientTest, UnusableAddressesAreRefused) {
  const struct {
    std::string url;
    std::string text;
  } cases[] = {
      {"not a url",
       "client: failed to do request /v2/protected-ping: client: failed to create request URL: "
       "client: failed to parse URL: url: cannot parse \"not a url\": missing protocol scheme"},
      {"http://127.0.0.1:1",
       "client: failed to do request /v2/protected-ping: client: failed to create request URL: "
       "client: unsupported URL scheme \"http\": only https is allowed"},
      {"https://user:s3cret@127.0.0.1:1",
       "client: failed to do request /v2/protected-ping: client: failed to create request URL: "
       "client: failed to parse URL: url: cannot parse \"https://xxxxx:xxxxx@127.0.0.1:1\": user "
       "information is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ConfigureValid(c.url);
    auto client = MakeClient();

    auto pinged = client->Ping();

    ASSERT_FALSE(pinged.has_value());
    EXPECT_EQ(pinged.error().Text(), c.text);
  }
}

TEST_F(MyUplinkClientTest, LongAnswerBodiesAreCutInErrorTexts) {
  ConfigureValid();
  auto client = MakeClient();
  const std::string prefix =
      "client: failed to do request /v2/systems/me: client: request failed with status code 503: ";
  const std::string kib(1024, 'a');
  // "é" is two bytes; placed across the 1024-byte mark it is left out whole.
  const std::string split = std::string(1023, 'b') + "\xc3\xa9" + std::string(10, 'c');
  const struct {
    std::string name;
    std::string body;
    std::string quoted;
  } cases[] = {
      {"exactly 1 KiB", kib, kib},
      {"one byte more", kib + "z", kib + "... (1025 bytes in all, cut)"},
      {"an error page", kib + std::string(100000, 'x'), kib + "... (101024 bytes in all, cut)"},
      {"a character across the mark", split,
       std::string(1023, 'b') + "... (1035 bytes in all, cut)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Queue({{503, c.body}});

    auto systems = client->GetSystems();

    ASSERT_FALSE(systems.has_value());
    EXPECT_EQ(systems.error().Text(), prefix + c.quoted);
  }
}

TEST_F(MyUplinkClientTest, EmptyDeviceIdIsRefusedBeforeAnyRequest) {
  // An unusable token as well: not even a refresh may happen.
  Configure("", "rt-0", ZeroTime());
  auto client = MakeClient();
  const struct {
    std::string path;
    std::function<Status()> call;
  } cases[] = {
      {"/v2/devices/",
       [&]() -> Status {
         auto r = client->GetDevice("");
         if (!r) return std::unexpected(r.error());
         return Ok();
       }},
      {"/v2/devices//points",
       [&]() -> Status {
         auto r = client->GetPoints("", {"102"});
         if (!r) return std::unexpected(r.error());
         return Ok();
       }},
      {"/v2/devices//points",
       [&] {
         return client->SetPoints("", {{"500", int64_t{4}}});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto status = c.call();
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().Text(),
              "client: failed to do request " + c.path + ": client: device ID is empty");
  }
  EXPECT_THAT(ApiSeen(), IsEmpty());
  EXPECT_EQ(Refreshes(), 0);
}

TEST_F(MyUplinkClientTest, UntrustedCertificateIsRefused) {
  ConfigureValid();
  auto client = MakeClient(api_.UntrustedCaFile());

  auto pinged = client->Ping();

  ASSERT_FALSE(pinged.has_value());
  EXPECT_THAT(pinged.error().Text(),
              StartsWith("client: failed to do request /v2/protected-ping: client: failed to "
                         "execute request: Get \"" +
                         api_.BaseUrl() + "/v2/protected-ping\": SSL certificate problem"));
  EXPECT_THAT(ApiSeen(), IsEmpty());
}

TEST_F(MyUplinkClientTest, StalledAnswerEndsAtTheTimeout) {
  ConfigureValid();
  Queue({{0, ""}});
  auto client = MakeClient("", 200ms);

  auto pinged = client->Ping();

  ASSERT_FALSE(pinged.has_value());
  EXPECT_THAT(pinged.error().Text(),
              StartsWith("client: failed to do request /v2/protected-ping: client: failed to "
                         "execute request: Get \""));
  EXPECT_THAT(pinged.error().Text(), HasSubstr("timed out"));
}

}  // namespace
}  // namespace kelvo::internal::myuplink
