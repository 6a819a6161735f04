/*
 * Checks how the partner API's base URL and the broker URI follow from environment variables and
 * from a hub's environment name. Variables are changed through a guard whose destructor puts the
 * old values back, so that one test's settings do not reach the next. Where a test sets variables
 * it calls the Read functions, because the process-wide getters keep the values of their first
 * call and would not see the change.
 */
#include "hub/endpoints.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "testutil/temp_dir.h"

namespace kelvo::hub {
namespace {

// Sets environment variables for one test and restores them afterwards.
class EnvironmentGuard {
 public:
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset before is removed again; writing an empty string would leave it
      // set.
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  void Set(const std::string& name, const std::optional<std::string>& value) {
    // The old value is recorded at the first Set of a name. The broker test sets one variable
    // twice, and recording again would save the test's own first setting as the original.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name.c_str());
      // Copied into a string, since the pointer from getenv may become invalid once setenv or
      // unsetenv runs.
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(ProxyUrlTest, OnlyExactlyBetaSelectsTheBetaEndpoint) {
  const PartnerEndpoints endpoints{"https://prod.example.com", "https://beta.example.com"};
  const std::pair<std::string, std::string> cases[] = {
      {"beta", "https://beta.example.com"},  {"Beta", "https://prod.example.com"},
      {"BETA", "https://prod.example.com"},  {" beta", "https://prod.example.com"},
      {"beta ", "https://prod.example.com"}, {"", "https://prod.example.com"},
      {"prod", "https://prod.example.com"},  {"staging", "https://prod.example.com"},
  };
  for (const auto& [environment, url] : cases) {
    EXPECT_EQ(ProxyURL(environment, endpoints), url) << "environment \"" << environment << "\"";
  }
}

TEST(ProxyUrlTest, EndpointsComeFromTheEnvironmentWithDefaults) {
  const struct {
    std::optional<std::string> production, beta;
    PartnerEndpoints expected;
  } cases[] = {
      {std::nullopt,
       std::nullopt,
       {"https://partner-api.olvaro.com", "https://partner-api.beta.olvaro.com"}},
      {"", "", {"https://partner-api.olvaro.com", "https://partner-api.beta.olvaro.com"}},
      {"https://127.0.0.1:8443",
       std::nullopt,
       {"https://127.0.0.1:8443", "https://partner-api.beta.olvaro.com"}},
      {std::nullopt,
       "https://beta.local:9443/",
       {"https://partner-api.olvaro.com", "https://beta.local:9443"}},
      {"https://p.local/base//", "https://b.local", {"https://p.local/base", "https://b.local"}},
  };
  for (const auto& c : cases) {
    // Made anew for each case, so every row starts from the original environment.
    EnvironmentGuard env;
    env.Set("KELVO_PARTNER_URL", c.production);
    env.Set("KELVO_PARTNER_BETA_URL", c.beta);
    PartnerEndpoints endpoints = ReadPartnerEndpoints();
    EXPECT_EQ(endpoints.production, c.expected.production);
    EXPECT_EQ(endpoints.beta, c.expected.beta);
    EXPECT_EQ(ProxyURL("beta", endpoints), c.expected.beta);
    EXPECT_EQ(ProxyURL("", endpoints), c.expected.production);
  }
}

TEST(ProxyUrlTest, HubInfoEnvironmentPicksTheEndpointOfThisProcess) {
  testutil::TempDir dir;
  // The expected URLs are taken from here, so the test also holds where the variables are set.
  const PartnerEndpoints& endpoints = FromEnvironment();
  // With equal endpoints the cases below could not tell beta from production.
  EXPECT_NE(endpoints.production, endpoints.beta);
  const std::pair<std::string, std::string> cases[] = {
      {R"({"environment": "beta"})", endpoints.beta},
      {R"({"environment": "Beta"})", endpoints.production},
      {R"({"environment": "prod"})", endpoints.production},
      {R"({"hub_id": "h"})", endpoints.production},
  };
  for (const auto& [content, url] : cases) {
    Result<Info> info = LoadInfo(dir.WriteFile("hub.json", content));
    ASSERT_TRUE(info.has_value()) << info.error().Text();
    EXPECT_EQ(ProxyURL(info->environment), url) << content;
  }
}

TEST(HubBrokerUriTest, DefaultsToTheLocalBroker) {
  EnvironmentGuard env;
  env.Set("KELVO_HUB_BROKER_URI", std::nullopt);
  EXPECT_EQ(ReadHubBrokerUri(), "tcp://localhost:1883");
  env.Set("KELVO_HUB_BROKER_URI", "tcp://127.0.0.1:21883");
  EXPECT_EQ(ReadHubBrokerUri(), "tcp://127.0.0.1:21883");
}

}  // namespace
}  // namespace kelvo::hub
