// End-to-end tests: the built `kelvo` binary in a temporary work directory
// against a real broker.
#include "cmd/wiring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

#include "bus/message.h"
#include "cmd/test_cloud.h"
#include "cmd/test_service.h"
#include "testutil/broker.h"
#include "testutil/mqtt_client.h"
#include "testutil/process.h"
#include "testutil/temp_dir.h"

namespace kelvo::cmd {
namespace {

using namespace std::chrono_literals;
using testutil::TestMqttClient;

using testutil::kAdapterCmd;
using testutil::kAdapterEvt;
using testutil::kGatewayEvt;
// Lies under "pt:j1/mt:rsp/#", which the fixture's client subscribes to; a reply topic outside its
// filters would never reach the tests.
constexpr char kReplyTopic[] = "pt:j1/mt:rsp/rt:app/rn:tester/ad:1";

// Reads the file byte for byte, so tabs and a final newline stay visible to the checks. A file
// that cannot be opened gives an empty string, not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ServiceTest : public testutil::ServiceFixture {
 protected:
  // The filters cover events and responses but not "mt:cmd", so the client does not get its own
  // commands back among the replies.
  ServiceTest() : ServiceFixture({"pt:j1/mt:evt/#", "pt:j1/mt:rsp/#"}) {}

  bus::VexaMessage Command(std::string type, std::string value, std::string resp_to = "") {
    auto message = bus::NewStringMessage(std::move(type), "kelvo", std::move(value));
    message.response_to_topic = std::move(resp_to);
    return message;
  }

  // Reads the file anew on each call, so a test calls it after waiting for the reply to its
  // command. A missing file reads as empty text, on which parse() throws.
  nlohmann::json StoredConfig() {
    return nlohmann::json::parse(ReadFile(dir_.Path() + "/data/config.json"));
  }
};

TEST_F(ServiceTest, AnswersDiscoveryExactlyOnceWithTheWholeResource) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Send("pt:j1/mt:cmd/rt:discovery", bus::NewNullMessage("cmd.discovery.request", "system"));

  auto report = Expect("pt:j1/mt:evt/rt:discovery", "evt.discovery.report");
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->service, "system");
  auto value = nlohmann::json::parse(report->GetRawObjectValue());
  // Counts the keys before the lookups below, because operator[] on a non-const json object adds a
  // missing key as null and would change the size.
  EXPECT_EQ(value.size(), 16u) << value.dump();
  EXPECT_EQ(value["resource_name"], "kelvo");
  EXPECT_EQ(value["resource_type"], "ad");
  EXPECT_EQ(value["app_info"], nlohmann::json::object());
  EXPECT_EQ(value["adapter_info"]["technology"], "kelvo");
  EXPECT_TRUE(value["configs"].is_null());
  EXPECT_TRUE(value["adapter_info"]["hw_dependency"].is_null());
  // Here the time-out is the wanted result: half a second passes without another report.
  EXPECT_EQ(Expect("pt:j1/mt:evt/rt:discovery", "evt.discovery.report", 500ms), nullptr)
      << "a second report";
}

TEST_F(ServiceTest, IgnoresBrokenPipes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  std::string status = ReadFile("/proc/" + std::to_string(service_->Pid()) + "/status");
  auto at = status.find("SigIgn:");
  ASSERT_NE(at, std::string::npos) << status;
  // The seven characters of "SigIgn:" are skipped, stoull passes over the white space after them,
  // and the rest is read as a hexadecimal mask.
  unsigned long long ignored = std::stoull(status.substr(at + 7), nullptr, 16);
  // Signal n has bit n - 1 in the mask. SIGPIPE is 13 on Linux, so the bit tested is 12, or
  // 0x1000.
  EXPECT_NE(ignored & (1ULL << (SIGPIPE - 1)), 0u) << status.substr(at, 30);
}

TEST_F(ServiceTest, SetsTheLogLevelAndRefusesUnknownNames) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Send(kAdapterCmd, Command("cmd.log.set_level", "WARN"));
  auto reply = Expect(kAdapterEvt, "evt.log.level_report");
  ASSERT_NE(reply, nullptr);
  // The reply and the file spell the level differently: "WARN" is reported as "warning" but stored
  // just as it was sent.
  EXPECT_EQ(reply->GetStringValue().value_or(""), "warning");
  EXPECT_EQ(StoredConfig()["log_level"], "WARN");

  // Kept in a variable because the error report is matched to it by uid further down.
  auto request = Command("cmd.log.set_level", "verbose");
  Send(kAdapterCmd, request);
  auto report = Expect(kAdapterEvt, "evt.error.report");
  ASSERT_NE(report, nullptr);
  ASSERT_TRUE(report->properties.has_value());
  EXPECT_THAT((*report->properties)["msg"], ::testing::HasSubstr("verbose"));
  EXPECT_EQ((*report->properties)["cmd_topic"], kAdapterCmd);
  EXPECT_EQ((*report->properties)["cmd_service"], "kelvo");
  EXPECT_EQ((*report->properties)["cmd_type"], "cmd.log.set_level");
  EXPECT_EQ(report->correlation_id, request.uid);
  // The refused name must leave the stored level from the first command untouched.
  EXPECT_EQ(StoredConfig()["log_level"], "WARN");
}

TEST_F(ServiceTest, ChangesAndReportsDurationSettingsAndSavesAtOnce) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // With "resp_to" the reply goes there.
  Send(kAdapterCmd, Command("cmd.config.set_polling_interval", "90s", kReplyTopic));
  auto echo = Expect(kReplyTopic, "evt.config.polling_interval_report");
  ASSERT_NE(echo, nullptr);
  // The reply to a set command repeats the text as sent, while the later get answers in normalized
  // form: 90 s comes back as "1m30s".
  EXPECT_EQ(echo->GetStringValue().value_or(""), "90s");

  // Without it, on the "evt" form of the request's topic.
  Send(kAdapterCmd, Command("cmd.config.get_polling_interval", ""));
  auto got = Expect(kAdapterEvt, "evt.config.polling_interval_report");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->GetStringValue().value_or(""), "1m30s");

  struct Refused {
    bus::VexaMessage request;
    std::string msg;
  };
  // Carries an integer where the setting wants a string, so it is refused for its type before its
  // value matters; the second case has the right type but text that is no duration.
  auto wrong_type = bus::NewMessage("cmd.config.set_polling_interval", "kelvo", "int", int64_t{5});
  std::vector<Refused> refused = {
      {wrong_type, "config: message value type int does not match the expected type string"},
      {Command("cmd.config.set_polling_interval", "abc"),
       "config: failed to parse duration: time: invalid duration \"abc\""},
  };
  // Each report is awaited before the next request goes out, so a message text cannot be matched
  // against the wrong case.
  for (const auto& c : refused) {
    Send(kAdapterCmd, c.request);
    auto report = Expect(kAdapterEvt, "evt.error.report");
    ASSERT_NE(report, nullptr) << c.msg;
    EXPECT_EQ((*report->properties)["msg"], c.msg);
  }

  const std::string data = dir_.Path() + "/data/config.json";
  // Read after both refusals, so it also shows that neither of them replaced the accepted value.
  auto stored = StoredConfig();
  EXPECT_EQ(stored["polling_interval"], "1m30s");
  auto text = ReadFile(data);
  // Checks the raw text, since parsing would hide the layout: one tab of indentation, a space
  // after the colon and no newline at the end.
  EXPECT_NE(text.find("\n\t\"polling_interval\": \"1m30s\""), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode; what remains must be read and write for the
  // owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second save keeps the first one as the backup.
  Send(kAdapterCmd, Command("cmd.config.set_ping_interval", "10m"));
  // Waiting for the report comes first, so that both files are read after the save.
  ASSERT_NE(Expect(kAdapterEvt, "evt.config.ping_interval_report"), nullptr);
  auto backup = nlohmann::json::parse(ReadFile(data + ".bak"));
  EXPECT_EQ(backup["polling_interval"], "1m30s");
  // The backup is the state just before this save: it has the new polling interval but still the
  // default ping interval.
  EXPECT_EQ(backup["ping_interval"], defaults_["ping_interval"]);
  EXPECT_EQ(StoredConfig()["ping_interval"], "10m0s");
}

TEST_F(ServiceTest, ShrugsOffPayloadsThatAreNotEnvelopes) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(client_->Publish(kAdapterCmd, "this is not json"));
  // Valid JSON this time, but "props" is an array, so the payload is still no envelope.
  ASSERT_TRUE(client_->Publish(kAdapterCmd, "{\"type\":\"cmd.log.get_level\",\"props\":[1]}"));
  Send(kAdapterCmd, Command("cmd.log.get_level", ""));
  auto reply = Expect(kAdapterEvt, "evt.log.level_report");
  ASSERT_NE(reply, nullptr);
  // The valid request follows the two bad ones on the same topic, so its answer shows that message
  // handling goes on.
  EXPECT_EQ(reply->GetStringValue().value_or(""), "info");
  EXPECT_TRUE(service_->Running());
}

TEST_F(ServiceTest, FactoryResetRemovesTheDataAndEndsTheProcess) {
  ASSERT_NO_FATAL_FAILURE(Start());
  Send(kAdapterCmd, Command("cmd.config.set_polling_interval", "1m"));
  ASSERT_NE(Expect(kAdapterEvt, "evt.config.polling_interval_report"), nullptr);
  // Makes sure there is a file to remove; without it the checks after the reset would pass even if
  // nothing had been deleted.
  ASSERT_TRUE(std::filesystem::exists(dir_.Path() + "/data/config.json"));

  // Widened only now, just before the reset, so that a message the service publishes on any topic
  // while stopping is seen.
  ASSERT_TRUE(client_->Subscribe("#"));
  Send(kGatewayEvt, bus::NewNullMessage("evt.gateway.factory_reset", "gateway"));
  // An empty optional would mean that the process had not ended in time, so comparing with 0
  // checks both the exit and its code.
  EXPECT_EQ(service_->WaitExit(20s), std::optional<int>(0)) << service_->Output();
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/data/config.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/data/config.json.bak"));
  // Nothing but the reset event itself went over the bus.
  while (auto received = client_->WaitMessage(300ms)) {
    EXPECT_EQ(received->topic, kGatewayEvt) << received->payload;
  }
}

TEST_F(ServiceTest, StopsInOrderOnSigterm) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(service_->Signal(SIGTERM));
  EXPECT_EQ(service_->WaitExit(20s), std::optional<int>(0)) << service_->Output();
  const std::vector<std::string> order = {"application: stopping the application",
                                          "application: the application is stopped"};
  auto lines = service_->Lines();
  auto at = lines.begin();
  for (const auto& text : order) {
    // Each search starts from the line where the previous text was found, so a text that appears
    // only earlier counts as missing. Once one is missing, the following ones fail too.
    at = std::find_if(at, lines.end(),
                      [&](const std::string& l) { return l.find(text) != std::string::npos; });
    EXPECT_NE(at, lines.end()) << "missing or out of order: " << text << "\n" << service_->Output();
  }
}

TEST_F(ServiceTest, AnswersEveryRequestOfABurst) {
  ASSERT_NO_FATAL_FAILURE(Start());
  constexpr int kRequests = 1000;
  std::set<std::string> expected;
  for (int i = 0; i < kRequests; ++i) {
    auto request = bus::NewNullMessage("cmd.config.get_polling_interval", "kelvo");
    request.response_to_topic = kReplyTopic;
    // A uid of its own lets each reply be traced to its request through the correlation id.
    request.uid = "burst-" + std::to_string(i);
    expected.insert(request.uid);
    auto json = request.SerializeToJson();
    ASSERT_TRUE(json.has_value());
    ASSERT_TRUE(client_->Publish(kAdapterCmd, *json));
  }

  std::set<std::string> answered;
  auto deadline = std::chrono::steady_clock::now() + 60s;
  // The loop ends when all 1000 ids are answered, after 60 s in total, or as soon as 5 s pass
  // without a message. The set ignores a repeated reply, so duplicates cannot stand in for missing
  // answers.
  while (answered.size() < expected.size() && std::chrono::steady_clock::now() < deadline) {
    auto received = client_->WaitMessage(5s);
    if (!received) break;
    if (received->topic != kReplyTopic) continue;
    auto decoded = bus::NewMessageFromBytes(received->payload);
    if (decoded.message && expected.contains(decoded.message->correlation_id)) {
      answered.insert(decoded.message->correlation_id);
    }
  }
  EXPECT_EQ(answered.size(), expected.size());
  // A limit of 0 ms looks only at the output so far, without waiting for the line to appear.
  EXPECT_FALSE(service_->WaitForLine("Channel is not read", 0ms));

  // Right after the burst a new request is answered at once.
  auto begin = std::chrono::steady_clock::now();
  Send(kAdapterCmd, Command("cmd.config.get_polling_interval", "", kReplyTopic));
  ASSERT_NE(Expect(kReplyTopic, "evt.config.polling_interval_report", 5s), nullptr);
  // Stricter than the 5 s allowed above, so a late answer fails here and a lost one fails there.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
}

TEST_F(ServiceTest, EndsAtOnceOnSigtermWhileTheBrokerIsDown) {
  // This test kills its broker, so it runs one of its own. The address has to be in the defaults
  // before Start().
  testutil::Broker own;
  ASSERT_TRUE(own.Start());
  defaults_["mqtt_server_uri"] = own.Uri();
  ASSERT_NO_FATAL_FAILURE(Start());

  ASSERT_TRUE(own.Kill());
  // The signal must not go out before the service has noticed the loss, or the test would cover an
  // ordinary stop instead.
  ASSERT_TRUE(service_->WaitForLine("<MqttAd> Connection lost with MQTT broker", 10s))
      << service_->Output();
  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(service_->Signal(SIGTERM));
  EXPECT_EQ(service_->WaitExit(10s), std::optional<int>(0)) << service_->Output();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
  EXPECT_TRUE(service_->WaitForLine("application: the application is stopped", 0ms))
      << service_->Output();
}

TEST(ServiceStart, EndsAtOnceOnSigtermWhileConnectionAttemptsGoOn) {
  ASSERT_TRUE(testutil::Cloud::Get().Ready());
  testutil::TempDir dir;
  auto defaults = testutil::Cloud::Get().ServiceDefaults(KELVO_DEFAULTS_DIR);
  // Nothing listens there: every attempt is refused.
  defaults["mqtt_server_uri"] = "tcp://127.0.0.1:" + std::to_string(testutil::FreeLoopbackPort());
  std::filesystem::create_directories(dir.Path() + "/defaults");
  dir.WriteFile("defaults/config.json", defaults.dump(1, '\t'));
  testutil::Process service(KELVO_BINARY, dir.Path(), testutil::Cloud::Get().ServiceEnv());
  ASSERT_TRUE(service.Start());
  // Waiting for this entry places the signal inside the 4 s pause between attempts. A stop that
  // sat out the pause would usually miss the 1 s limit below.
  ASSERT_TRUE(service.WaitForLine("<MqttAd> Connection failed , retrying after 4 sec", 30s))
      << service.Output();

  auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.Signal(SIGTERM));
  EXPECT_EQ(service.WaitExit(10s), std::optional<int>(0)) << service.Output();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  // The longer delay would show that attempts went on after the signal.
  EXPECT_FALSE(service.WaitForLine("retrying after 9 sec", 0ms)) << service.Output();
}

TEST(ServiceStart, EndsWithAFatalEntryWithoutAConfiguration) {
  testutil::TempDir dir;
  // The work directory is empty, without even a defaults folder, so loading the configuration has
  // to fail and the exit code is 1.
  testutil::Process service(KELVO_BINARY, dir.Path());
  ASSERT_TRUE(service.Start());
  EXPECT_EQ(service.WaitExit(10s), std::optional<int>(1));
  EXPECT_TRUE(service.WaitForLine("failed to load configuration", 1s)) << service.Output();
}

TEST(Wiring, SubscribesToTheAdapterAndItsDevices) {
  // In MQTT a "+" stands for exactly one topic level, so the device filter needs two more levels
  // after "ad:1" and does not overlap with the adapter's. ElementsAre checks the order as well.
  EXPECT_THAT(Subscriptions(), ::testing::ElementsAre("pt:j1/+/rt:ad/rn:kelvo/ad:1",
                                                      "pt:j1/+/rt:dev/rn:kelvo/ad:1/+/+"));
}

}  // namespace
}  // namespace kelvo::cmd
