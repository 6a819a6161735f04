// The user's journey end to end: the built `kelvo` against a real broker and
// the local simulator of the cloud, the partner proxy and the cloud bridge.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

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
using testutil::kGatewayEvt;
using testutil::kHeaterCmd;
using testutil::kHeaterEvt;
using testutil::kSensorEvt;
using testutil::ReadText;
using testutil::TestMqttClient;

constexpr char kDisconnected[] =
    "Warning! You're currently disconnected from MyUplink, please check your username and "
    "password or try again later.";

class JourneyTest : public testutil::ServiceFixture {
 protected:
  void OnReceived(const TestMqttClient::Received& received,
                  const bus::VexaMessage* decoded) override {
    if (decoded) seen_.push_back({received.topic, decoded->type});
  }

  // The next report of `type` on `topic` whose text value is `value`.
  std::shared_ptr<bus::VexaMessage> ExpectText(const std::string& topic, const std::string& type,
                                               const std::string& value) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = Expect(topic, type,
                      std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()));
      if (m && m->GetStringValue().value_or("") == value) return m;
    }
    return nullptr;
  }

  nlohmann::json States() {
    Send(kAdapterCmd, bus::NewNullMessage("cmd.app.get_state", "kelvo"));
    return Value(Expect(kAdapterEvt, "evt.app.state_report"));
  }

  // Asks for the state until the app has left "STARTING" (its initialization
  // runs on a task right after the start).
  nlohmann::json SettledStates() {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    nlohmann::json states;
    do {
      states = States();
      if (states.is_object() && states["app"] != "STARTING") return states;
    } while (std::chrono::steady_clock::now() < deadline);
    return states;
  }

  nlohmann::json Manifest() {
    Send(kAdapterCmd, bus::NewStringMessage("cmd.app.get_manifest", "kelvo", "manifest_state"));
    return Value(Expect(kAdapterEvt, "evt.app.manifest_report"));
  }

  static std::string BlockText(const nlohmann::json& manifest, const std::string& id) {
    for (const auto& block : manifest["ui_blocks"]) {
      if (block["id"] == id) return block["text"].value("en", "");
    }
    return "";
  }

  std::string Seen() const {
    std::string out;
    for (const auto& [t, ty] : seen_) out += t + " " + ty + "\n";
    return out;
  }

  bool Saw(const std::string& topic, const std::string& type) const {
    for (const auto& [t, ty] : seen_) {
      if (t == topic && ty == type) return true;
    }
    return false;
  }

  std::vector<std::pair<std::string, std::string>> seen_;  // topic and type of each envelope
};

TEST_F(JourneyTest, LinksAnAccountSelectsAHeaterAndDrivesIt) {
  ASSERT_NO_FATAL_FAILURE(Start());

  // No tokens yet.
  auto states = SettledStates();
  EXPECT_EQ(states["app"], "NOT_CONFIGURED");
  EXPECT_EQ(states["connection"], "DISCONNECTED");
  auto manifest = Manifest();
  EXPECT_EQ(BlockText(manifest, "configuration"), kDisconnected);
  EXPECT_EQ(manifest["app_state"]["app"], "NOT_CONFIGURED");

  // Tokens as the hub's interface hands them over; the access token is
  // stale, so the first cloud call is refused and healed by one renewal.
  const int renewals = Cloud::Get().CountLines("/api/control/edge/proxy/refresh");
  SendObject("cmd.auth.set_tokens",
             R"({"access_token":"stale","token_type":"Bearer","expires_in":3600,)"
             R"("refresh_token":"sim-refresh-token","scope":"READSYSTEM WRITESYSTEM"})");
  auto status = Value(Expect(kAdapterEvt, "evt.auth.status_report"));
  EXPECT_EQ(status["status"], "AUTHENTICATED") << Cloud::Get().Output();
  EXPECT_EQ(status["error_text"], "");
  EXPECT_TRUE(Cloud::Get().WaitForLineCount("/api/control/edge/proxy/refresh", renewals + 1, 5s));
  EXPECT_EQ(Cloud::Get().CountLines("/api/control/edge/proxy/refresh"), renewals + 1);
  EXPECT_EQ(States()["app"], "RUNNING");

  // The manifest offers the account's heaters and completes the login.
  manifest = Manifest();
  const std::string base = Cloud::Get().BaseUrl();
  EXPECT_EQ(manifest["auth"]["client_id"], "demo-client");
  EXPECT_EQ(manifest["auth"]["code_grant_login_page_url"], base + "/oauth/authorize");
  EXPECT_EQ(manifest["auth"]["auth_endpoint"], base + "/api/control/edge/proxy/auth-code");
  nlohmann::json offered = nlohmann::json::array();
  for (const auto& config : manifest["configs"]) {
    if (config["id"] != "selected_devices") continue;
    EXPECT_FALSE(config["hidden"].get<bool>());
    for (const auto& option : config["ui"]["select"]) offered.push_back(option["val"]);
  }
  EXPECT_EQ(offered, nlohmann::json::parse(R"(["sim-heater-1","sim-heater-2","sim-heater-3"])"));

  // Selecting a heater announces its thing, which then reports by itself.
  SendObject("cmd.config.extended_set", R"({"selected_devices":["sim-heater-1"]})");
  auto inclusion = Expect(kAdapterEvt, "evt.thing.inclusion_report");
  ASSERT_NE(inclusion, nullptr) << Seen() << service_->Output();
  EXPECT_EQ(Value(inclusion)["address"], "1");
  EXPECT_EQ(Value(Expect(kAdapterEvt, "evt.app.config_report"))["op_status"], "ok");
  ASSERT_NE(Expect(kSensorEvt, "evt.sensor.report"), nullptr) << service_->Output();

  // A mode command writes the points and is reported.
  const std::string kAccepted = "PATCH /v2/devices/sim-heater-1/points -> 204 (";
  const int writes = Cloud::Get().CountLines("PATCH /v2/devices/sim-heater-1/points");
  const int accepted = Cloud::Get().CountLines(kAccepted);
  Send(kHeaterCmd, bus::NewStringMessage("cmd.mode.set", "water_heater", "eco"));
  ASSERT_NE(ExpectText(kHeaterEvt, "evt.mode.report", "eco"), nullptr) << service_->Output();
  EXPECT_TRUE(Cloud::Get().WaitForLineCount(kAccepted, accepted + 1, 5s)) << Cloud::Get().Output();
  EXPECT_EQ(Cloud::Get().CountLines("PATCH /v2/devices/sim-heater-1/points"), writes + 1);
  EXPECT_EQ(Cloud::Get().CountLines(kAccepted), accepted + 1) << Cloud::Get().Output();
  EXPECT_EQ(Cloud::Get().CountLines(R"(body {"500":3})"), 1) << Cloud::Get().Output();

  // A refused token in the middle of the run is healed by one renewal.
  const int before = Cloud::Get().CountLines("/api/control/edge/proxy/refresh");
  ASSERT_TRUE(Cloud::Get().Control("/sim/fail?mode=401&count=1"));
  Send(kHeaterCmd, bus::NewStringMessage("cmd.mode.set", "water_heater", "normal"));
  ASSERT_NE(ExpectText(kHeaterEvt, "evt.mode.report", "normal"), nullptr) << service_->Output();
  EXPECT_TRUE(Cloud::Get().WaitForLineCount("/api/control/edge/proxy/refresh", before + 1, 5s));
  EXPECT_EQ(Cloud::Get().CountLines("/api/control/edge/proxy/refresh"), before + 1);

  // Logging out keeps the thing.
  Send(kAdapterCmd, bus::NewNullMessage("cmd.auth.logout", "kelvo"));
  EXPECT_EQ(Value(Expect(kAdapterEvt, "evt.auth.status_report"))["status"], "NOT_AUTHENTICATED");
  EXPECT_NE(ReadText(dir_.Path() + "/data/adapter.json").find("sim-heater-1"), std::string::npos);
  SendObject("cmd.auth.set_tokens",
             R"({"access_token":"stale","expires_in":3600,"refresh_token":"sim-refresh-token"})");
  EXPECT_EQ(Value(Expect(kAdapterEvt, "evt.auth.status_report"))["status"], "AUTHENTICATED");

  // A restart brings the thing back without announcing it again.
  ASSERT_NO_FATAL_FAILURE(Stop());
  seen_.clear();
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NE(Expect(kSensorEvt, "evt.sensor.report", 20s), nullptr) << service_->Output();
  EXPECT_FALSE(Saw(kAdapterEvt, "evt.thing.inclusion_report"));

  // Deselecting destroys it.
  SendObject("cmd.config.extended_set", R"({"selected_devices":[]})");
  ASSERT_NE(Expect(kAdapterEvt, "evt.thing.exclusion_report"), nullptr)
      << Seen() << service_->Output();
  EXPECT_EQ(Value(Expect(kAdapterEvt, "evt.app.config_report"))["op_status"], "ok");

  // Reset clears things and configuration and asks the interface to reload.
  SendObject("cmd.config.extended_set", R"({"selected_devices":["sim-heater-2"]})");
  ASSERT_NE(Expect(kAdapterEvt, "evt.thing.inclusion_report"), nullptr);
  // The selection holds the app's lock until it has answered.
  ASSERT_NE(Expect(kAdapterEvt, "evt.app.config_report"), nullptr);
  Send(kAdapterCmd, bus::NewStringMessage("cmd.app.reset", "kelvo", "reset"));
  ASSERT_NE(Expect(kAdapterEvt, "evt.thing.exclusion_report"), nullptr)
      << Seen() << service_->Output();
  auto action = Value(Expect(kAdapterEvt, "evt.app.config_action_report"));
  EXPECT_EQ(action["op_status"], "ok");
  EXPECT_EQ(action["next"], "reload");
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/data/config.json"));
  states = States();
  EXPECT_EQ(states["app"], "NOT_CONFIGURED");
  EXPECT_EQ(states["auth"], "NOT_AUTHENTICATED");

  // The gateway's factory reset ends the process with success.
  Send(kGatewayEvt, bus::NewNullMessage("evt.gateway.factory_reset", "gateway"));
  EXPECT_EQ(service_->WaitExit(20s), std::optional<int>(0)) << service_->Output();
}

TEST_F(JourneyTest, ManifestAnswersInTimeAndChangesDoNotOverlapWhileTheCloudHangs) {
  defaults_["my_uplink_refresh_token"] = "sim-refresh-token";
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(SettledStates()["app"], "RUNNING");
  // The start's own check has reached the cloud once it reports connected.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (States()["connection"] != "CONNECTED" && std::chrono::steady_clock::now() < deadline) {
  }
  ASSERT_EQ(States()["connection"], "CONNECTED");

  // The cloud holds the next request for 5 s; the manifest waits 2 s.
  ASSERT_TRUE(Cloud::Get().Control("/sim/fail?mode=hang&count=1"));
  auto begin = std::chrono::steady_clock::now();
  auto manifest = Manifest();
  auto elapsed = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(elapsed, 2s);
  EXPECT_LT(elapsed, 5s);
  EXPECT_EQ(BlockText(manifest, "configuration"), kDisconnected) << Cloud::Get().Output();
  EXPECT_EQ(manifest["app_state"]["connection"], "DISCONNECTED");

  // While tokens are being checked against the hanging cloud, a second
  // changing command is refused at once.
  const int hung = Cloud::Get().CountLines("hang: a request stalls");
  ASSERT_TRUE(Cloud::Get().Control("/sim/fail?mode=hang&count=1"));
  SendObject("cmd.auth.set_tokens",
             R"({"access_token":"stale","expires_in":3600,"refresh_token":"sim-refresh-token"})");
  // Once the cloud holds its check, the token command holds the lock.
  ASSERT_TRUE(Cloud::Get().WaitForLineCount("hang: a request stalls", hung + 1, 10s));
  Send(kAdapterCmd, bus::NewNullMessage("cmd.app.uninstall", "kelvo"));
  auto refused = Expect(kAdapterEvt, "evt.error.report");
  ASSERT_NE(refused, nullptr);
  ASSERT_TRUE(refused->properties.has_value());
  EXPECT_EQ((*refused->properties)["msg"],
            "another operation is already running, skipping message");
  EXPECT_EQ((*refused->properties)["cmd_type"], "cmd.app.uninstall");
  ASSERT_NE(Expect(kAdapterEvt, "evt.auth.status_report", 20s), nullptr);
}

}  // namespace
}  // namespace kelvo::cmd
