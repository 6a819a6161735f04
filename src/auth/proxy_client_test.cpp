#include "auth/proxy_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testutil/https_server.h"
#include "testutil/log_capture.h"

namespace kelvo::auth {
namespace {

using ::testing::StartsWith;
using namespace std::chrono_literals;

constexpr char kHubToken[] = "hub-token-7f3a";
constexpr char kRefreshPath[] = "/api/control/edge/proxy/refresh";
constexpr char kAuthCodePath[] = "/api/control/edge/proxy/auth-code";
constexpr char kRetryLog[] =
    "proxy proxyClient: Partner API is not responding with success, retrying in 50ms...";

constexpr char kTokens[] = R"({
  "access_token": "at-1",
  "token_type": "Bearer",
  "expires_in": 3600,
  "refresh_token": "rt-2",
  "scope": "READSYSTEM WRITESYSTEM offline_access",
  "id_token": "ignored"
})";

struct Answer {
  int status;
  std::string body;
};

struct Seen {
  std::string path;
  std::string body;
  std::string authorization;
  std::string content_type;
};

// A partner API on loopback: answers each request with the next queued
// answer (200 with kTokens when the queue is empty) and records what it got.
class PartnerApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Answer answer{200, kTokens};
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.path, req.body, req.get_header_value("Authorization"),
                         req.get_header_value("Content-Type")});
        if (!answers_.empty()) {
          answer = answers_.front();
          answers_.pop_front();
        }
      }
      if (answer.status == 0) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, 30s, [&] { return released_; });
        answer.status = 200;
      }
      res.status = answer.status;
      res.set_content(answer.body, "application/json");
    };
    server_.Server().Post(kRefreshPath, handler);
    server_.Server().Post(kAuthCodePath, handler);
    // Answers with the refresh token it was given, for concurrent callers.
    server_.Server().Post("/echo/api/control/edge/proxy/refresh", [](const httplib::Request& req,
                                                                     httplib::Response& res) {
      auto body = nlohmann::json::parse(req.body);
      nlohmann::json answer = {{"access_token", "for-" + body["refreshToken"].get<std::string>()},
                               {"expires_in", 60}};
      res.set_content(answer.dump(), "application/json");
    });
    ASSERT_TRUE(server_.Start());
  }

  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.Stop();
  }

  ProxyClientConfig Config() const {
    return {.partner_code = "kelvo",
            .token = kHubToken,
            .url = server_.BaseUrl(),
            .retry = 0,
            .retry_delay = 0s,
            .timeout = 10s,
            .ca_file = server_.CaFile()};
  }

  void Queue(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    answers_.insert(answers_.end(), answers.begin(), answers.end());
  }
  std::vector<Seen> SeenRequests() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  testutil::HttpsServer server_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::deque<Answer> answers_;  // status 0: stall until the test ends
  std::vector<Seen> seen_;
};

TEST_F(PartnerApiTest, ExchangesSendTheirTwoKeysWithTheHubToken) {
  auto client = NewProxyClient(Config());
  const struct {
    bool refresh;
    std::string secret;
    std::string path;
    std::string body;
  } cases[] = {
      {true, "rt-1", kRefreshPath, R"({"refreshToken":"rt-1","partnerCode":"kelvo"})"},
      {false, "code-9", kAuthCodePath, R"({"code":"code-9","partnerCode":"kelvo"})"},
      {true, "a\"b<c>&\\", kRefreshPath,
       R"({"refreshToken":"a\"b\u003cc\u003e\u0026\\","partnerCode":"kelvo"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    size_t before = SeenRequests().size();
    Result<OAuth2TokenResponse> tokens = c.refresh ? client->ExchangeRefreshToken(c.secret)
                                                   : client->ExchangeAuthorizationCode(c.secret);
    ASSERT_TRUE(tokens.has_value()) << tokens.error().Text();
    EXPECT_EQ(tokens->access_token, "at-1");
    EXPECT_EQ(tokens->token_type, "Bearer");
    EXPECT_EQ(tokens->expires_in, 3600);
    EXPECT_EQ(tokens->refresh_token, "rt-2");
    EXPECT_EQ(tokens->scope, "READSYSTEM WRITESYSTEM offline_access");

    std::vector<Seen> seen = SeenRequests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().path, c.path);
    EXPECT_EQ(seen.back().body, c.body);
    EXPECT_EQ(nlohmann::json::parse(seen.back().body).size(), 2u);
    EXPECT_EQ(seen.back().authorization, std::string("Bearer ") + kHubToken);
    EXPECT_EQ(seen.back().content_type, "application/json");
  }
}

TEST_F(PartnerApiTest, ScopeIsKeptAsReceived) {
  const std::pair<std::string, nlohmann::json> cases[] = {
      {R"({"access_token":"a","scope":["READSYSTEM","WRITESYSTEM"]})",
       nlohmann::json::array({"READSYSTEM", "WRITESYSTEM"})},
      {R"({"access_token":"a","scope":{"read":true}})", nlohmann::json{{"read", true}}},
      {R"({"access_token":"a","scope":7})", 7},
      {R"({"access_token":"a"})", nullptr},
  };
  auto client = NewProxyClient(Config());
  for (const auto& [body, scope] : cases) {
    Queue({{200, body}});
    Result<OAuth2TokenResponse> tokens = client->ExchangeRefreshToken("rt");
    ASSERT_TRUE(tokens.has_value()) << tokens.error().Text();
    EXPECT_EQ(tokens->scope, scope) << body;
    EXPECT_EQ(tokens->expires_in, 0);
  }
}

TEST_F(PartnerApiTest, FailedAnswersGiveTheirErrors) {
  const struct {
    Answer answer;
    std::string error;
  } cases[] = {
      {{401, R"({"error":"unauthorized"})"},
       "proxy proxyClient: failed to retrieve token from partner API, received status code: 401"},
      {{500, kTokens},
       "proxy proxyClient: failed to retrieve token from partner API, received status code: 500"},
      {{201, kTokens},
       "proxy proxyClient: failed to retrieve token from partner API, received status code: 201"},
      {{200, "<html>secret</html>"},
       "proxy proxyClient: failed to read response: json: syntax error at byte 1"},
      {{200, R"({"access_token":"at)"},
       "proxy proxyClient: failed to read response: json: unexpected end of input"},
      {{200, ""}, "proxy proxyClient: failed to read response: json: unexpected end of input"},
      {{200, R"({"access_token":"at","expires_in":"3600"})"},
       "proxy proxyClient: failed to read response: json: cannot unmarshal string into field "
       "OAuth2TokenResponse.expires_in of type int64"},
      {{200, R"(["at"])"},
       "proxy proxyClient: failed to read response: json: cannot unmarshal array into "
       "OAuth2TokenResponse"},
      {{200, "{}"}, "proxy proxyClient: failed to read response: the answer holds no access token"},
      {{200, "null"},
       "proxy proxyClient: failed to read response: the answer holds no access token"},
  };
  auto client = NewProxyClient(Config());
  for (const auto& c : cases) {
    Queue({c.answer});
    Result<OAuth2TokenResponse> tokens = client->ExchangeRefreshToken("rt");
    ASSERT_FALSE(tokens.has_value()) << c.error;
    EXPECT_EQ(tokens.error().Text(), c.error);
  }
  EXPECT_EQ(SeenRequests().size(), std::size(cases));
}

TEST_F(PartnerApiTest, ExchangeFailuresNameTheRequest) {
  const std::string url = server_.BaseUrl() + kRefreshPath;

  ProxyClientConfig untrusted = Config();
  untrusted.ca_file = server_.UntrustedCaFile();
  Result<OAuth2TokenResponse> refused = NewProxyClient(untrusted)->ExchangeRefreshToken("rt");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().Text(),
      "proxy proxyClient: failed to retrieve token from partner API due to an error: Post \"" +
          url + "\": SSL certificate problem: unable to get local issuer certificate");

  ProxyClientConfig hasty = Config();
  hasty.timeout = 300ms;
  Queue({{0, ""}});
  auto start = std::chrono::steady_clock::now();
  Result<OAuth2TokenResponse> late = NewProxyClient(hasty)->ExchangeRefreshToken("rt");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(late.has_value());
  EXPECT_THAT(late.error().Text(),
              StartsWith("proxy proxyClient: failed to retrieve token from partner API due to an "
                         "error: Post \"" +
                         url + "\": Operation timed out"));

  ProxyClientConfig bad_url = Config();
  bad_url.url = "partner.example.com";
  Result<OAuth2TokenResponse> unbuilt = NewProxyClient(bad_url)->ExchangeRefreshToken("rt");
  ASSERT_FALSE(unbuilt.has_value());
  EXPECT_EQ(unbuilt.error().Text(),
            "proxy proxyClient: failed to create request: url: cannot parse "
            "\"partner.example.com/api/control/edge/proxy/refresh\": missing protocol scheme");
}

TEST_F(PartnerApiTest, OnlyHttpsAddressesAreUsed) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:" + std::to_string(server_.Port()),
       "proxy proxyClient: failed to create request: proxy proxyClient: unsupported URL scheme "
       "\"http\": only https is allowed"},
      {"ftp://127.0.0.1",
       "proxy proxyClient: failed to create request: proxy proxyClient: "
       "unsupported URL scheme \"ftp\": only https is allowed"},
      {"https://partner:s3cret@127.0.0.1",
       "proxy proxyClient: failed to create request: url: cannot parse "
       "\"https://xxxxx:xxxxx@127.0.0.1/api/control/edge/proxy/refresh\": user information is "
       "not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ProxyClientConfig config = Config();
    config.url = c.url;
    Result<OAuth2TokenResponse> tokens = NewProxyClient(config)->ExchangeRefreshToken("rt-secret");
    ASSERT_FALSE(tokens.has_value());
    EXPECT_EQ(tokens.error().Text(), c.error);
  }
  EXPECT_TRUE(SeenRequests().empty());
}

TEST_F(PartnerApiTest, RetriesResendTheSameRequestAfterTheDelay) {
  testutil::LogCapture logs;
  ProxyClientConfig config = Config();
  config.retry = 2;
  config.retry_delay = 50ms;
  Queue({{500, "busy"}, {503, "busy"}});
  auto start = std::chrono::steady_clock::now();
  Result<OAuth2TokenResponse> tokens = NewProxyClient(config)->ExchangeRefreshToken("rt-1");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  ASSERT_TRUE(tokens.has_value()) << tokens.error().Text();
  EXPECT_EQ(tokens->access_token, "at-1");

  std::vector<Seen> seen = SeenRequests();
  ASSERT_EQ(seen.size(), 3u);
  for (const Seen& s : seen) {
    EXPECT_EQ(s.path, kRefreshPath);
    EXPECT_EQ(s.body, R"({"refreshToken":"rt-1","partnerCode":"kelvo"})");
    EXPECT_EQ(s.authorization, std::string("Bearer ") + kHubToken);
    EXPECT_EQ(s.content_type, "application/json");
  }
  ASSERT_EQ(logs.CountExact(kRetryLog), 2);
  std::vector<std::string> causes;
  for (const log::Entry& e : logs.Entries()) {
    if (e.message != kRetryLog) continue;
    EXPECT_EQ(e.level, log::Level::kError);
    for (const log::Field& f : e.fields) {
      if (f.key == "error") causes.push_back(f.value);
    }
  }
  EXPECT_EQ(causes, (std::vector<std::string>{
                        "proxy proxyClient: failed to retrieve token from partner API, received "
                        "status code: 500",
                        "proxy proxyClient: failed to retrieve token from partner API, received "
                        "status code: 503"}));
}

TEST_F(PartnerApiTest, WhenEveryAttemptFailsTheLastFailureIsReturned) {
  testutil::LogCapture logs;
  ProxyClientConfig config = Config();
  config.retry = 2;
  config.retry_delay = 50ms;
  Queue({{500, ""}, {502, ""}, {503, ""}, {200, kTokens}});
  Result<OAuth2TokenResponse> tokens = NewProxyClient(config)->ExchangeAuthorizationCode("c");
  ASSERT_FALSE(tokens.has_value());
  EXPECT_EQ(tokens.error().Text(),
            "proxy proxyClient: failed to retrieve token from partner API, received status code: "
            "503");
  EXPECT_EQ(SeenRequests().size(), 3u);
  EXPECT_EQ(logs.CountExact(kRetryLog), 2);
}

TEST_F(PartnerApiTest, NoRetriesMeansOneAttemptAndNoLogEntry) {
  testutil::LogCapture logs;
  Queue({{500, ""}, {200, kTokens}});
  Result<OAuth2TokenResponse> tokens = NewProxyClient(Config())->ExchangeRefreshToken("rt");
  ASSERT_FALSE(tokens.has_value());
  EXPECT_EQ(SeenRequests().size(), 1u);
  EXPECT_EQ(logs.Count("retrying"), 0);
}

TEST_F(PartnerApiTest, ConcurrentCallsGetTheirOwnTokens) {
  ProxyClientConfig config = Config();
  config.url = server_.BaseUrl() + "/echo";
  auto client = NewProxyClient(config);
  constexpr int kThreads = 5;
  std::vector<std::string> got(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 3; ++i) {
          std::string refresh = "rt-" + std::to_string(t) + "-" + std::to_string(i);
          Result<OAuth2TokenResponse> r = client->ExchangeRefreshToken(refresh);
          std::string now = r ? r->access_token : r.error().Text();
          if (now != "for-" + refresh) {
            got[t] = now;
            return;
          }
        }
        got[t] = "ok";
      });
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(got[t], "ok") << "thread " << t;
}

// An empty URL means the production endpoint, which KELVO_PARTNER_URL points
// at the test server. The setting is read once per process, so the check
// runs in a fresh child process (threadsafe death-test style).
TEST_F(PartnerApiTest, EmptyUrlUsesTheProductionEndpoint) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  setenv("KELVO_PARTNER_URL", server_.BaseUrl().c_str(), 1);
  auto exchange = [this] {
    ProxyClientConfig config = Config();
    config.url = "";
    Result<OAuth2TokenResponse> tokens = NewProxyClient(config)->ExchangeRefreshToken("rt");
    std::fprintf(stderr, "%s\n",
                 tokens ? tokens->access_token.c_str() : tokens.error().Text().c_str());
    std::fflush(stderr);
    TearDown();
    std::exit(tokens ? 0 : 1);
  };
  EXPECT_EXIT(exchange(), ::testing::ExitedWithCode(0), "at-1");
  unsetenv("KELVO_PARTNER_URL");
}

TEST(TokenResponseTest, WritesEveryMemberInOrder) {
  OAuth2TokenResponse tokens{"at", "Bearer", 3600, "rt", nlohmann::json::array({"a", "b"})};
  JsonWriter w;
  WriteOAuth2TokenResponse(w, tokens);
  Result<std::string> text = w.Finish();
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(
      *text,
      R"({"access_token":"at","token_type":"Bearer","expires_in":3600,"refresh_token":"rt","scope":["a","b"]})");
  Result<OAuth2TokenResponse> back = ParseOAuth2TokenResponse(*text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->access_token, "at");
  EXPECT_EQ(back->refresh_token, "rt");
  EXPECT_EQ(back->expires_in, 3600);
  EXPECT_EQ(back->scope, tokens.scope);
}

}  // namespace
}  // namespace kelvo::auth
