/*
 * Runs the shared world of the end-to-end tests: one broker and one simulator process, started by
 * the constructor on the first call of Get and kept for the rest of the test binary. The
 * constructor stops at the first step that fails and leaves the reason in ready_, so fixtures
 * check Ready before they use anything else. ServiceDefaults and ServiceEnv then point a service
 * at this world. Control and Stats talk to the running simulator over HTTPS, while CountLines
 * reads what it has printed.
 */
#include "cmd/test_cloud.h"

#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

#include "testutil/time_scale.h"

namespace kelvo::testutil {

using namespace std::chrono_literals;

Cloud& Cloud::Get() {
  static Cloud cloud;
  return cloud;
}

Cloud::Cloud() {
  if (auto started = broker.Start(); !started) {
    ready_ = started;
    return;
  }
  // Chosen before the simulator starts, because the same number goes into its arguments and into
  // every address that BaseUrl hands out.
  port_ = FreeLoopbackPort();
  simulator_ = std::make_unique<Process>(KELVO_SIMULATOR, dir_.Path());
  simulator_->SetArgs({"--broker", broker.Uri(), "--http-port", std::to_string(port_), "--ca-out",
                       dir_.File("ca.pem"), "--hub-info-out", dir_.File("hub.json"), "--time-scale",
                       "10", "--hang-for", "5s"});
  simulator_->ReadStdout(true);
  if (auto started = simulator_->Start(); !started) {
    ready_ = started;
    return;
  }
  if (!simulator_->WaitForLine("The simulator is ready.", 30s)) {
    ready_ = ::testing::AssertionFailure() << "simulator did not start:\n" << simulator_->Output();
    return;
  }
  ready_ = ::testing::AssertionSuccess();
}

::testing::AssertionResult Cloud::Ready() const { return ready_; }

std::string Cloud::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

nlohmann::json Cloud::ServiceDefaults(const std::string& shipped_defaults_dir) const {
  // Together with the process id this keeps client ids apart: a process 4711 yields
  // "kelvo-e2e-4711-1", then "kelvo-e2e-4711-2". An MQTT broker closes an existing connection when
  // another client connects with the same id, so two services must not share one.
  static std::atomic<int> counter{0};
  std::ifstream in(shipped_defaults_dir + "/config.json");
  auto defaults = nlohmann::json::parse(in);
  defaults["mqtt_server_uri"] = broker.Uri();
  defaults["mqtt_client_id_prefix"] =
      "kelvo-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  defaults["my_uplink_url"] = BaseUrl();
  defaults["my_uplink_client_id"] = "demo-client";
  defaults["info_file"] = dir_.File("hub.json");
  defaults["polling_interval"] = "2s";
  defaults["ping_interval"] = "1m";
  defaults["my_uplink_backoff"] = "10ms";
  defaults["manifest_timeout"] = "2s";
  return defaults;
}

std::vector<std::string> Cloud::ServiceEnv() const {
  return {"KELVO_CA_FILE=" + dir_.File("ca.pem"), "KELVO_PARTNER_URL=" + BaseUrl(),
          "KELVO_PARTNER_BETA_URL=" + BaseUrl(), "KELVO_HUB_BROKER_URI=" + broker.Uri()};
}

namespace {

std::unique_ptr<httplib::SSLClient> ControlClient(int port, const std::string& ca_file) {
  auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", port);
  client->set_ca_cert_path(ca_file.c_str());
  client->enable_server_certificate_verification(true);
  // The simulator may run under an emulator, where a TLS handshake alone
  // takes seconds.
  client->set_connection_timeout(Scaled(std::chrono::seconds(5)).count() / 1000);
  // The setter takes whole seconds, hence the division: an unscaled 10 s is 10000 / 1000 = 10.
  client->set_read_timeout(Scaled(std::chrono::seconds(10)).count() / 1000);
  return client;
}

}  // namespace

nlohmann::json Cloud::Stats() const {
  auto result = ControlClient(port_, dir_.File("ca.pem"))->Get("/sim/stats");
  if (!result || result->status != 200) return nullptr;
  return nlohmann::json::parse(result->body, nullptr, false);
}

::testing::AssertionResult Cloud::Control(const std::string& path_and_query) const {
  auto result =
      ControlClient(port_, dir_.File("ca.pem"))->Post(path_and_query.c_str(), "", "text/plain");
  if (!result) {
    return ::testing::AssertionFailure()
           << "simulator control " << path_and_query << ": " << httplib::to_string(result.error());
  }
  // Integer division accepts the whole 2xx range: 204 / 100 is 2, while 302 gives 3 and fails.
  if (result->status / 100 != 2) {
    return ::testing::AssertionFailure() << "simulator control " << path_and_query << ": "
                                         << result->status << " " << result->body;
  }
  return ::testing::AssertionSuccess();
}

int Cloud::CountLines(const std::string& text) const {
  if (!simulator_) return 0;
  int count = 0;
  // Adds 0 or 1 per line, so a line that holds the text twice still counts once, unlike in
  // CountText.
  for (const auto& line : simulator_->Lines()) count += line.find(text) != std::string::npos;
  return count;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

int CountText(const std::string& text, const std::string& what) {
  int n = 0;
  // The search resumes one character after each hit, so overlapping hits count too: "aa" occurs
  // twice in "aaa".
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

}  // namespace kelvo::testutil
