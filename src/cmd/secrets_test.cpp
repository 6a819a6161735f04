// No secret leaves the service: the whole journey at the most verbose log
// level, with a broker password and a proxy password set, and every output
// searched for every secret.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "bus/message.h"
#include "cmd/test_cloud.h"
#include "cmd/test_service.h"
#include "testutil/mqtt_client.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace kelvo::cmd {
namespace {

using namespace std::chrono_literals;
using testutil::Cloud;
using testutil::kAdapterCmd;
using testutil::kAdapterEvt;
using testutil::kHeaterCmd;
using testutil::kHeaterEvt;
using testutil::kRefreshToken;
using testutil::ReadText;
using testutil::TestMqttClient;

constexpr char kMqttPassword[] = "mqtt-pw-Q7vX2kLp";
constexpr char kProxyPassword[] = "proxy-pw-Z9rT4mWq";
constexpr char kStaleAccessToken[] = "stale-access-J3nB8cYd";
// The simulator's fixed refresh and hub tokens, and the prefix of every access
// token it issues.
constexpr char kHubToken[] = "sim-hub-token";
constexpr char kIssuedAccessTokenPrefix[] = "sim-at-";

class SecretsTest : public testutil::ServiceFixture {
 protected:
  // The test client listens to everything; a run is ended at once.
  SecretsTest() : ServiceFixture({"#"}, SIGKILL) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceFixture::SetUp());
    // The broker credentials and the log level as the hub provisions them,
    // in the private data file only.
    std::filesystem::create_directories(dir_.Path() + "/data");
    dir_.WriteFile("data/config.json", nlohmann::json{{"mqtt_server_username", "kelvo-user"},
                                                      {"mqtt_server_password", kMqttPassword},
                                                      {"log_level", "trace"}}
                                           .dump(1, '\t'));
  }

  void Start() {
    if (service_) logs_ += service_->Output();
    auto env = Cloud::Get().ServiceEnv();
    // A proxy with a password in the environment; the cloud's host is
    // reached directly.
    const std::string proxy =
        std::string("http://proxy-user:") + kProxyPassword + "@proxy.invalid:3128";
    env.push_back("https_proxy=" + proxy);
    env.push_back("HTTPS_PROXY=" + proxy);
    env.push_back("all_proxy=" + proxy);
    env.push_back("no_proxy=127.0.0.1,localhost");
    ServiceFixture::Start(env);
  }

  void OnSent(const std::string& payload) override { sent_.insert(payload); }
  void OnReceived(const TestMqttClient::Received& received, const bus::VexaMessage*) override {
    seen_.push_back(received);
  }

  std::string logs_;                            // the output of earlier runs
  std::vector<TestMqttClient::Received> seen_;  // every bus message received
  std::set<std::string> sent_;                  // the payloads this test published
};

TEST_F(SecretsTest, NoSecretAppearsInLogsBusMessagesReportsOrFiles) {
  ASSERT_NO_FATAL_FAILURE(Start());

  // Tokens whose access token is refused: renewed through the proxy.
  const int renewals = Cloud::Get().CountLines("/api/control/edge/proxy/refresh");
  SendObject("cmd.auth.set_tokens", std::string(R"({"access_token":")") + kStaleAccessToken +
                                        R"(","token_type":"Bearer","expires_in":3600,)"
                                        R"("refresh_token":")" +
                                        kRefreshToken + R"(","scope":"READSYSTEM"})");
  ASSERT_EQ(Value(Expect(kAdapterEvt, "evt.auth.status_report"))["status"], "AUTHENTICATED")
      << service_->Output();
  EXPECT_TRUE(Cloud::Get().WaitForLineCount("/api/control/edge/proxy/refresh", renewals + 1, 5s));

  // Heaters selected.
  SendObject("cmd.config.extended_set", R"({"selected_devices":["sim-heater-1","sim-heater-2"]})");
  ASSERT_NE(Expect(kAdapterEvt, "evt.thing.inclusion_report"), nullptr) << service_->Output();
  EXPECT_EQ(Value(Expect(kAdapterEvt, "evt.app.config_report"))["op_status"], "ok");

  // The published configuration and manifest hold the members, emptied.
  Send(kAdapterCmd, bus::NewNullMessage("cmd.config.get_extended_report", "kelvo"));
  auto report = Value(Expect(kAdapterEvt, "evt.config.extended_report"));
  EXPECT_EQ(report["mqtt_server_username"], "kelvo-user");
  EXPECT_EQ(report["mqtt_server_password"], "");
  EXPECT_EQ(report["my_uplink_access_token"], "");
  EXPECT_EQ(report["my_uplink_refresh_token"], "");
  Send(kAdapterCmd, bus::NewStringMessage("cmd.app.get_manifest", "kelvo", "manifest_state"));
  auto manifest = Value(Expect(kAdapterEvt, "evt.app.manifest_report"));
  EXPECT_EQ(manifest["config_state"]["mqtt_server_username"], "kelvo-user");
  EXPECT_EQ(manifest["config_state"]["mqtt_server_password"], "");

  // Commands, one refused by the service, one after a refused token, one
  // failing because the renewal fails too.
  Send(kHeaterCmd, bus::NewStringMessage("cmd.mode.set", "water_heater", "eco"));
  ASSERT_NE(Expect(kHeaterEvt, "evt.mode.report"), nullptr) << service_->Output();
  Send(kHeaterCmd, bus::NewStringMessage("cmd.mode.set", "water_heater", "no-such-mode"));
  ASSERT_NE(Expect(kHeaterEvt, "evt.error.report"), nullptr) << service_->Output();
  ASSERT_TRUE(Cloud::Get().Control("/sim/fail?mode=401&count=1"));
  Send(kHeaterCmd, bus::NewStringMessage("cmd.mode.set", "water_heater", "normal"));
  ASSERT_NE(Expect(kHeaterEvt, "evt.mode.report"), nullptr) << service_->Output();
  ASSERT_TRUE(Cloud::Get().Control("/sim/fail?mode=401"));
  ASSERT_TRUE(Cloud::Get().Control("/sim/fail?mode=500&target=proxy"));
  Send(kHeaterCmd,
       bus::NewObjectMessage("cmd.setpoint.set", "water_heater",
                             bus::RawJson{R"({"type":"normal","temp":52,"unit":"C"})"}));
  auto failed = Expect(kHeaterEvt, "evt.error.report");
  ASSERT_NE(failed, nullptr) << service_->Output();
  ASSERT_TRUE(failed->properties.has_value());
  EXPECT_NE((*failed->properties)["msg"].find("failed to authorize"), std::string::npos)
      << (*failed->properties)["msg"];
  ASSERT_TRUE(Cloud::Get().Control("/sim/ok"));

  // Logout, and a start from a data file cut short in the middle of its
  // secrets: the service falls back to the backup and says why.
  Send(kAdapterCmd, bus::NewNullMessage("cmd.auth.logout", "kelvo"));
  EXPECT_EQ(Value(Expect(kAdapterEvt, "evt.auth.status_report"))["status"], "NOT_AUTHENTICATED");
  ASSERT_NO_FATAL_FAILURE(Stop());
  const std::string backup = ReadText(dir_.Path() + "/data/config.json.bak");
  ASSERT_NE(backup.find(kRefreshToken), std::string::npos);
  ASSERT_NE(backup.find(kMqttPassword), std::string::npos);
  dir_.WriteFile("data/config.json",
                 backup.substr(0, backup.find(kRefreshToken) + sizeof(kRefreshToken) + 4));
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(service_->WaitForLine("falling back to last backup", 10s)) << service_->Output();
  Send(kAdapterCmd, bus::NewNullMessage("cmd.config.get_extended_report", "kelvo"));
  EXPECT_EQ(Value(Expect(kAdapterEvt, "evt.config.extended_report"))["mqtt_server_password"], "");
  ASSERT_NO_FATAL_FAILURE(Stop());
  logs_ += service_->Output();
  while (auto received = client_->WaitMessage(500ms)) seen_.push_back(*received);

  // The search. The log is at trace level, so it names every message.
  ASSERT_NE(logs_.find("<MqttAd> New msg from TOPIC"), std::string::npos);
  const std::vector<std::string> secrets = {kMqttPassword,     kProxyPassword,
                                            kStaleAccessToken, kRefreshToken,
                                            kHubToken,         kIssuedAccessTokenPrefix};
  auto search = [&](const std::string& where, const std::string& text) {
    for (const auto& secret : secrets) {
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << where << ":\n" << text;
    }
  };
  search("the log", logs_);

  int searched = 0;
  int error_reports = 0;
  std::set<std::string> types;
  for (const auto& m : seen_) {
    // The test's own commands and the cloud bridge's answer to the token
    // request carry secrets by design; nobody else may.
    if (sent_.contains(m.payload)) continue;
    auto decoded = bus::NewMessageFromBytes(m.payload);
    if (decoded.message && decoded.message->type == "evt.skyrelay.auth_token_report") continue;
    if (decoded.message && decoded.message->type == "evt.error.report") ++error_reports;
    ++searched;
    types.insert(decoded.message ? decoded.message->type : m.topic);
    search("bus message on " + m.topic, m.payload);
  }
  EXPECT_GE(error_reports, 2);
  // Every kind of output that could carry a secret was among them.
  for (const char* type :
       {"cmd.skyrelay.get_auth_token", "evt.auth.status_report", "evt.thing.inclusion_report",
        "evt.config.extended_report", "evt.app.manifest_report", "evt.app.config_report",
        "evt.error.report", "evt.mode.report"}) {
    EXPECT_TRUE(types.contains(type)) << type << " not seen";
  }

  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.Path())) {
    if (!entry.is_regular_file()) continue;
    const std::string relative = std::filesystem::relative(entry.path(), dir_.Path()).string();
    if (relative == "data/config.json" || relative == "data/config.json.bak") continue;
    ++files;
    search("file " + relative, ReadText(entry.path().string()));
  }
  EXPECT_GE(files, 3);  // the two defaults and the adapter state
  std::cout << "secrets sweep: " << logs_.size() << " bytes of log, " << searched
            << " bus messages of " << types.size() << " types (" << error_reports
            << " error reports), " << files << " files searched for " << secrets.size()
            << " secrets\n";
}

}  // namespace
}  // namespace kelvo::cmd
