// The setting commands over the configuration service, registered as the
// program registers them: values that the service refuses come back as error
// reports and leave the stored file as it was.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "internal/config/config.h"
#include "testutil/log_capture.h"
#include "testutil/temp_dir.h"

namespace kelvo::internal::config {
namespace {

using namespace std::chrono_literals;

constexpr char kService[] = "kelvo";
constexpr char kTopic[] = "pt:j1/mt:cmd/rt:app/rn:kelvo/ad:1";

bus::Message StringCommand(std::string type, std::string value) {
  bus::Message m;
  m.topic = kTopic;
  auto addr = bus::NewAddressFromString(kTopic);
  EXPECT_TRUE(addr.has_value());
  if (addr) m.addr = *addr;
  m.payload = std::make_shared<bus::VexaMessage>(bus::NewMessage(
      std::move(type), kService, std::string(bus::kValueTypeString), bus::Value(std::move(value))));
  return m;
}

class SettingRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.File("defaults"));
    dir_.WriteFile("defaults/config.json",
                   R"({"manifest_timeout": "5s", "polling_interval": "30s",
                       "ping_interval": "15m0s", "my_uplink_url": "https://api.example.com"})");
    service_ = NewConfigService(dir_.Path());
    ASSERT_TRUE(service_->Load().has_value());
    auto s = service_;
    using kelvo::config::RouteCmdConfigSetDuration;
    routes_ = {
        RouteCmdConfigSetDuration(kService, "manifest_timeout",
                                  [s](Duration d) { return s->SetManifestTimeout(d); }),
        RouteCmdConfigSetDuration(kService, "polling_interval",
                                  [s](Duration d) { return s->SetPollingInterval(d); }),
        RouteCmdConfigSetDuration(kService, "ping_interval",
                                  [s](Duration d) { return s->SetPingInterval(d); }),
        kelvo::config::RouteCmdConfigSetString(
            kService, "my_uplink_url",
            [s](const std::string& url) { return s->SetMyUplinkURL(url); }),
    };
  }

  // The answer to `m`: its type and, for an error report, its "msg".
  std::pair<std::string, std::string> Answer(const bus::Message& m) {
    std::vector<bus::Message> out;
    for (const auto& route : routes_) {
      if (!route.Vote(m)) continue;
      if (auto reply = route.Handler()->Handle(m)) out.push_back(std::move(*reply));
    }
    if (out.size() != 1 || !out[0].payload) return {"<no single answer>", ""};
    const bus::VexaMessage& answer = *out[0].payload;
    std::string msg;
    if (answer.properties && answer.properties->contains("msg")) msg = answer.properties->at("msg");
    return {answer.type, msg};
  }

  testutil::LogCapture logs_;  // keeps the handlers' error entries off the output
  testutil::TempDir dir_;
  std::shared_ptr<Service> service_;
  std::vector<router::Routing> routes_;
};

TEST_F(SettingRoutesTest, UnusableValuesAreRefusedWithClearErrors) {
  const struct {
    std::string type;
    std::string value;
    std::string msg;
  } cases[] = {
      {"cmd.config.set_polling_interval", "500ms",
       "config: polling_interval must be at least 1s, got 500ms"},
      {"cmd.config.set_polling_interval", "0",
       "config: polling_interval must be at least 1s, got 0s"},
      {"cmd.config.set_ping_interval", "-1m",
       "config: ping_interval must be at least 1s, got -1m0s"},
      {"cmd.config.set_manifest_timeout", "0s",
       "config: manifest_timeout must be positive, got 0s"},
      {"cmd.config.set_my_uplink_url", "http://api.example.com",
       "config: my_uplink_url must be an https address, not \"http\""},
      {"cmd.config.set_my_uplink_url", "api.example.com",
       "config: invalid my_uplink_url: url: cannot parse \"api.example.com\": missing protocol "
       "scheme"},
      {"cmd.config.set_my_uplink_url", "https://me:hunter2@api.example.com",
       "config: invalid my_uplink_url: url: cannot parse \"https://xxxxx:xxxxx@api.example.com\": "
       "user information is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + " " + c.value);
    auto [type, msg] = Answer(StringCommand(c.type, c.value));
    EXPECT_EQ(type, "evt.error.report");
    EXPECT_EQ(msg, c.msg);
  }
  // Nothing was saved.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("data/config.json")));
  EXPECT_EQ(service_->GetPollingInterval(), 30s);
  EXPECT_EQ(service_->GetPingInterval(), 15min);
  EXPECT_EQ(service_->GetManifestTimeout(), 5s);
  EXPECT_EQ(service_->GetMyUplinkURL(), "https://api.example.com");
}

TEST_F(SettingRoutesTest, UsableValuesAreStored) {
  EXPECT_EQ(Answer(StringCommand("cmd.config.set_polling_interval", "1s")).first,
            "evt.config.polling_interval_report");
  EXPECT_EQ(Answer(StringCommand("cmd.config.set_my_uplink_url", "https://127.0.0.1:8443")).first,
            "evt.config.my_uplink_url_report");
  EXPECT_EQ(service_->GetPollingInterval(), 1s);
  EXPECT_EQ(service_->GetMyUplinkURL(), "https://127.0.0.1:8443");
}

}  // namespace
}  // namespace kelvo::internal::config
