// The built `kelvo` in a failing world: its broker killed and restarted, the
// process itself killed while it saves, the cloud failing every way the
// simulator can. Each test prints its figures. The short forms run with the
// suite; KELVO_CHAOS_LONG=1 (scripts/chaos) runs the long ones.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "bus/message.h"
#include "cmd/test_cloud.h"
#include "testutil/broker.h"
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
using Clock = std::chrono::steady_clock;

// This is a response topic, outside the event wildcard that Bus::Connect subscribes to, so it has
// a subscription of its own. The marker topic below is an event topic and arrives through the
// wildcard.
constexpr char kReply[] = "pt:j1/mt:rsp/rt:app/rn:chaos/ad:1";
constexpr char kMarker[] = "pt:j1/mt:evt/rt:app/rn:chaos/ad:1";
// The kill test sends this same object over and over, so the stored refresh token has one right
// value whenever the kill lands.
constexpr char kTokens[] =
    R"({"access_token":"","expires_in":3600,"refresh_token":"sim-refresh-token"})";

// Only the exact value "1" turns the long runs on; an unset variable or "true" leaves the short
// ones.
bool Long() {
  const char* value = std::getenv("KELVO_CHAOS_LONG");
  return value != nullptr && std::string(value) == "1";
}

// The condition is tried before the clock is read, so it runs at least once even with a zero
// timeout. The timeout bounds the polling, not the time a single call of the condition takes.
template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// What a process holds: threads, open descriptors, resident memory.
struct Usage {
  int threads = 0;
  int fds = 0;
  // Printed for the reader only; the tests put limits on threads and descriptors, not on memory.
  long rss_kb = 0;
};

// Counts the entries of the Linux /proc directories: one in task per thread, one in fd per open
// descriptor. The error_code overloads matter because entries vanish while they are listed: an
// error ends the loop with the count so far instead of throwing. A process that is gone therefore
// measures as zero, so a low figure alone does not show that the service is well.
Usage Measure(pid_t pid) {
  Usage u;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(proc + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.threads;
  }
  for (auto it = std::filesystem::directory_iterator(proc + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.fds;
  }
  std::istringstream status(ReadText(proc + "/status"));
  for (std::string line; std::getline(status, line);) {
    // A line such as "VmRSS:     5120 kB" loses its six-character label; stol then skips the
    // blanks and stops at the unit, giving 5120.
    if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::stol(line.substr(6));
  }
  return u;
}

std::ostream& operator<<(std::ostream& out, const Usage& u) {
  return out << u.threads << " threads, " << u.fds << " fds, " << u.rss_kb << " kB resident";
}

// A work directory with the shipped files pointed at the simulated world.
class Home {
 public:
  // The defaults stay in memory here and reach the disk only in Start, so a test can change
  // entries, such as the broker's address, between building a Home and starting the service.
  Home() {
    defaults = Cloud::Get().ServiceDefaults(KELVO_DEFAULTS_DIR);
    std::filesystem::create_directories(dir.Path() + "/defaults");
    std::filesystem::copy_file(std::string(KELVO_DEFAULTS_DIR) + "/app-manifest.json",
                               dir.Path() + "/defaults/app-manifest.json");
  }

  // May be called again on the same Home. It rewrites the defaults but leaves data/ alone, so a
  // new process loads what the previous one saved. The checks are EXPECTs because a fatal ASSERT
  // cannot be used in a function that returns a value; a caller that must not go on has to check
  // the process itself.
  std::unique_ptr<testutil::Process> Start() {
    dir.WriteFile("defaults/config.json", defaults.dump(1, '\t'));
    auto service =
        std::make_unique<testutil::Process>(KELVO_BINARY, dir.Path(), Cloud::Get().ServiceEnv());
    EXPECT_TRUE(service->Start());
    EXPECT_TRUE(service->WaitForLine("application: the application is started", 30s))
        << service->Output();
    return service;
  }

  // A stored record as the service loads it: the data file, or its backup
  // when the data file is not JSON.
  nlohmann::json Stored(const std::string& name) const {
    for (const std::string& path : {dir.File("data/" + name), dir.File("data/" + name + ".bak")}) {
      // With exceptions off, empty or cut-off text gives a discarded value, which sends the loop
      // on to the backup.
      auto parsed = nlohmann::json::parse(ReadText(path), nullptr, false);
      if (!parsed.is_discarded()) return parsed;
    }
    // Becomes JSON null when neither file parses, so a caller's is_object() check fails.
    return nullptr;
  }

  testutil::TempDir dir;
  nlohmann::json defaults;
};

// A client on the bus that sends commands and reads what comes back.
class Bus {
 public:
  explicit Bus(const std::string& uri) : client_(uri) {}

  ::testing::AssertionResult Connect() {
    // Connect before sending anything: an answer published before the subscriptions are in place
    // would not reach this client. The first step that fails is returned with its own message.
    if (auto c = client_.Connect(); !c) return c;
    if (auto s = client_.Subscribe("pt:j1/mt:evt/#"); !s) return s;
    return client_.Subscribe(kReply);
  }

  ::testing::AssertionResult Send(const std::string& topic, bus::VexaMessage message) {
    auto json = message.SerializeToJson();
    if (!json) return ::testing::AssertionFailure() << "cannot write the message";
    return client_.Publish(topic, *json);
  }

  // The next message for which `accept` (topic, message) is true; every
  // message read on the way is shown to on_message.
  std::shared_ptr<bus::VexaMessage> ExpectIf(
      const std::function<bool(const std::string&, const bus::VexaMessage&)>& accept,
      std::chrono::milliseconds timeout) {
    // One deadline covers the whole search, so a stream of unrelated messages cannot stretch the
    // wait.
    auto deadline = Clock::now() + timeout;
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // The cast drops fractions, so less than a millisecond left counts as time up. A zero
      // timeout returns without reading anything.
      if (left <= 0ms) return nullptr;
      auto received = client_.WaitMessage(left);
      if (!received) return nullptr;
      auto decoded = bus::NewMessageFromBytes(received->payload);
      // A payload that does not decode is skipped and seen by neither on_message nor accept.
      if (!decoded.message) continue;
      // Runs before accept, so a test's bookkeeping also includes the message that ends the wait.
      if (on_message) on_message(received->topic, *decoded.message);
      if (accept(received->topic, *decoded.message)) return decoded.message;
    }
  }

  // The next message of `type` on `topic` that `accept` takes.
  std::shared_ptr<bus::VexaMessage> Expect(
      const std::string& topic, const std::string& type, std::chrono::milliseconds timeout,
      const std::function<bool(const bus::VexaMessage&)>& accept = nullptr) {
    // Messages that do not match are consumed, not kept for a later call. Successive Expect calls
    // must therefore follow the order in which the messages arrive; whatever has to be remembered
    // on the way belongs in on_message.
    return ExpectIf(
        [&](const std::string& t, const bus::VexaMessage& m) {
          return t == topic && m.type == type && (!accept || accept(m));
        },
        timeout);
  }

  // Reads everything that arrives until a marker of its own comes back.
  bool Drain() {
    // A fresh uid for each call keeps a late marker from an earlier Drain from ending this one.
    // Expect reads past whatever is queued ahead of the marker and shows it to on_message.
    const std::string uid = "marker-" + std::to_string(++markers_);
    auto marker = bus::NewNullMessage("evt.chaos.marker", "chaos");
    marker.uid = uid;
    if (!Send(kMarker, marker)) return false;
    return Expect(kMarker, "evt.chaos.marker", 10s,
                  [&](const bus::VexaMessage& m) { return m.uid == uid; }) != nullptr;
  }

  TestMqttClient& Client() { return client_; }
  // Called on the thread that is reading the bus, and only while one of the reading methods runs.
  // State it updates stands still between those calls.
  std::function<void(const std::string&, const bus::VexaMessage&)> on_message;

 private:
  TestMqttClient client_;
  int markers_ = 0;
};

// A missing message becomes JSON null. Indexing that temporary with a key gives null again, so a
// timeout shows up as a failed comparison, not as an exception.
nlohmann::json ValueOf(const std::shared_ptr<bus::VexaMessage>& m) {
  if (!m) return nullptr;
  return nlohmann::json::parse(m->GetRawObjectValue(), nullptr, false);
}

// The answer carries this uid as its correlation_id, which is how a test pairs the two.
bus::VexaMessage Request(std::string type, const std::string& uid) {
  auto request = bus::NewNullMessage(std::move(type), "kelvo");
  request.response_to_topic = kReply;
  request.uid = uid;
  return request;
}

// Links the account and selects `heaters`; the things are announced.
void LinkAndSelect(Bus& bus, const std::string& heaters, int announced) {
  // The waits follow the expected order: authentication status, then one inclusion report per new
  // thing, then the config report. As Expect discards what it passes over, swapping them would
  // lose reports. A fatal failure only leaves this helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(bus.Send(
      kAdapterCmd, bus::NewObjectMessage("cmd.auth.set_tokens", "kelvo", bus::RawJson{kTokens})));
  EXPECT_EQ(ValueOf(bus.Expect(kAdapterEvt, "evt.auth.status_report", 20s))["status"],
            "AUTHENTICATED");
  ASSERT_TRUE(bus.Send(
      kAdapterCmd, bus::NewObjectMessage("cmd.config.extended_set", "kelvo",
                                         bus::RawJson{R"({"selected_devices":)" + heaters + "}"})));
  for (int i = 0; i < announced; ++i) {
    ASSERT_NE(bus.Expect(kAdapterEvt, "evt.thing.inclusion_report", 20s), nullptr);
  }
  EXPECT_EQ(ValueOf(bus.Expect(kAdapterEvt, "evt.app.config_report", 20s))["op_status"], "ok");
}

TEST(Chaos, BrokerRestartsWhileCommandsArrive) {
  ASSERT_TRUE(Cloud::Get().Ready());
  const int restarts = Long() ? 20 : 3;
  constexpr int kPerRound = 20;
  // A broker of this test's own, since it gets killed; the other tests use the one that belongs to
  // the shared Cloud.
  testutil::Broker broker;
  ASSERT_TRUE(broker.Start());
  Home home;
  home.defaults["mqtt_server_uri"] = broker.Uri();
  const std::string id = home.defaults["mqtt_client_id_prefix"];
  auto service = home.Start();
  ASSERT_TRUE(service->Running());
  auto subscribed = [&] {
    return broker.LogText().find("Received SUBSCRIBE from " + id) != std::string::npos;
  };
  // A running process is not yet a listening one: commands published before its subscription would
  // go unanswered and spoil the first round.
  ASSERT_TRUE(WaitUntil(subscribed, 30s)) << broker.LogText();

  int sent = 0;
  int answered = 0;
  int in_flight_at_kill = 0;
  // One round of commands from a fresh client: every one must be answered.
  auto round = [&](int n) {
    // A new client per round, because the connection of an earlier one ended with its broker.
    Bus bus(broker.Uri());
    ASSERT_TRUE(bus.Connect());
    std::set<std::string> open;
    for (int i = 0; i < kPerRound; ++i) {
      const std::string uid = "round-" + std::to_string(n) + "-" + std::to_string(i);
      ASSERT_TRUE(bus.Send(kAdapterCmd, Request("cmd.config.get_polling_interval", uid)));
      open.insert(uid);
      ++sent;
    }
    auto deadline = Clock::now() + 30s;
    while (!open.empty() && Clock::now() < deadline) {
      auto reply = bus.Expect(kReply, "evt.config.polling_interval_report", 5s);
      // The uid is erased with its first answer, so duplicates are not counted twice. Late answers
      // to the "lost" commands match nothing, as that uid is never put in the set.
      if (reply && open.erase(reply->correlation_id) == 1) ++answered;
    }
    EXPECT_TRUE(open.empty()) << open.size() << " commands unanswered after restart " << n << "\n"
                              << service->Output();
  };

  ASSERT_NO_FATAL_FAILURE(round(0));
  // Taken after round 0, so that whatever the first commands bring up is part of the baseline and
  // does not look like growth.
  const Usage start = Measure(service->Pid());
  for (int n = 1; n <= restarts; ++n) {
    {
      // Commands still on their way when the broker dies.
      Bus bus(broker.Uri());
      ASSERT_TRUE(bus.Connect());
      for (int i = 0; i < kPerRound; ++i, ++in_flight_at_kill) {
        // These share one uid and nobody waits for their answers; they are only counted. What
        // matters is that the service gets through the kill and answers the next full round.
        ASSERT_TRUE(bus.Send(kAdapterCmd, Request("cmd.config.get_polling_interval", "lost")));
      }
    }
    ASSERT_TRUE(broker.Kill());
    // The expected count grows with n because the output still holds the lines of earlier kills:
    // after the third kill three such lines must be there. The broker stays down until the service
    // has noticed the loss.
    ASSERT_TRUE(service->WaitForLineCount("<MqttAd> Connection lost with MQTT broker", n, 20s))
        << service->Output();
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(WaitUntil(subscribed, 60s)) << "no subscription after restart " << n << "\n"
                                            << service->Output();
    ASSERT_NO_FATAL_FAILURE(round(n));
  }
  Usage end;
  // Threads and descriptors come back to where they were once the last
  // round's work is done.
  WaitUntil(
      [&] {
        end = Measure(service->Pid());
        return end.threads <= start.threads && end.fds <= start.fds;
      },
      10s);
  EXPECT_LE(end.threads, start.threads);
  EXPECT_LE(end.fds, start.fds);
  EXPECT_TRUE(service->Running());
  std::cout << "broker restarts survived: " << restarts << "; commands sent while up: " << sent
            << ", answered: " << answered << "; sent just before a kill: " << in_flight_at_kill
            << "\nat start: " << start << "\nat end:   " << end << "\n";
  RecordProperty("restarts", restarts);
  RecordProperty("answered", answered);
  // After all the restarts a plain SIGTERM must still end the service by itself, with exit code 0
  // within 15 seconds.
  ASSERT_TRUE(service->Signal(SIGTERM));
  EXPECT_EQ(service->WaitExit(15s), std::optional<int>(0)) << service->Output();
}

TEST(Chaos, SigkillWhileSavingLosesNothing) {
  ASSERT_TRUE(Cloud::Get().Ready());
  // The Cloud is shared between tests, so faults set earlier are cleared first.
  ASSERT_TRUE(Cloud::Get().Control("/sim/ok"));
  const int kills = Long() ? 200 : 10;
  Home home;
  Bus bus(Cloud::Get().broker.Uri());
  ASSERT_TRUE(bus.Connect());

  // Inclusion and exclusion reports of the current start: a heater is never
  // announced twice, nor by two things at once.
  std::map<std::string, std::string> live;  // address -> device of the things
  std::set<std::string> announced;          // addresses announced in this start
  int inclusions = 0;
  // Runs on the main thread inside the bus reads. The storm thread has its own client and never
  // touches these containers, so they need no lock.
  bus.on_message = [&](const std::string& topic, const bus::VexaMessage& m) {
    if (topic != kAdapterEvt) return;
    auto value = nlohmann::json::parse(m.GetRawObjectValue(), nullptr, false);
    if (!value.is_object()) return;
    const std::string address = value.value("address", "");
    // Exclusion frees the device but leaves the address in `announced`. A heater dropped and
    // selected again within one start must therefore come back under a new address to pass the
    // check below.
    if (m.type == "evt.thing.exclusion_report") live.erase(address);
    if (m.type != "evt.thing.inclusion_report") return;
    ++inclusions;
    const std::string device = value.value("device_id", "");
    EXPECT_FALSE(announced.contains(address)) << "address " << address << " announced twice";
    for (const auto& [other, other_device] : live) {
      EXPECT_FALSE(other != address && other_device == device)
          << device << " is both thing " << other << " and thing " << address;
    }
    live[address] = device;
    announced.insert(address);
  };

  auto service = home.Start();
  ASSERT_NO_FATAL_FAILURE(LinkAndSelect(bus, R"(["sim-heater-1"])", 1));
  ASSERT_TRUE(service->Signal(SIGKILL));
  // The files are read next, so the process must be gone and no longer writing.
  ASSERT_TRUE(service->WaitExit(10s).has_value());

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  // Both ends are included: 0 ms may kill before the storm has sent anything, 1500 ms lands well
  // inside it.
  std::uniform_int_distribution<int> kill_after_ms(0, 1500);
  int survived = 0;
  int commands = 0;
  // Each pass begins without a process and first checks what the previous kill left on disk; pass
  // 1 checks the kill made right after linking.
  for (int n = 1; n <= kills; ++n) {
    // What the service will load must hold the tokens and the heater.
    auto config = home.Stored("config.json");
    auto state = home.Stored("adapter.json");
    ASSERT_TRUE(config.is_object()) << "kill " << n;
    ASSERT_TRUE(state.is_object()) << "kill " << n;
    EXPECT_EQ(config.value("my_uplink_refresh_token", ""), kRefreshToken) << "kill " << n;
    // Both selections the storm sends contain sim-heater-1, so it must be stored whenever the kill
    // lands. sim-heater-2 comes and goes and is not required.
    const auto selected = config.value("selected_devices", nlohmann::json::array());
    EXPECT_NE(std::find(selected.begin(), selected.end(), nlohmann::json("sim-heater-1")),
              selected.end())
        << "kill " << n << ": " << config.dump();
    ASSERT_TRUE(state["things"].is_object()) << state.dump();
    ASSERT_TRUE(state["things"].contains("sim-heater-1")) << state.dump();
    // The first heater selected got address 1 and is never deselected, so the address has to
    // survive every restart. The wait for the heater to come alive below looks for the same
    // address.
    EXPECT_EQ(state["things"]["sim-heater-1"]["address"], "1");
    std::set<std::string> addresses;
    // Rebuilt from the disk, not carried over: a kill can fall between saving a thing and
    // reporting it, and the next process knows only what was saved.
    live.clear();
    for (const auto& [device, record] : state["things"].items()) {
      EXPECT_TRUE(addresses.insert(record["address"].get<std::string>()).second) << state.dump();
      live[record["address"].get<std::string>()] = device;
    }
    // A new start may announce its things again, so the rule against repeats begins afresh.
    announced.clear();

    // It loads them: the stored heater comes to life.
    service = home.Start();
    ASSERT_TRUE(service->Running());
    auto deadline = Clock::now() + 20s;
    bool alive = false;
    while (!alive && Clock::now() < deadline) {
      // Asked again on each turn, since a request sent too early may get no answer. A timeout
      // yields null, which is no array, and leads to the next try until the deadline.
      ASSERT_TRUE(bus.Send(kAdapterCmd, Request("cmd.network.get_all_nodes", "nodes")));
      auto nodes = ValueOf(bus.Expect(kAdapterEvt, "evt.network.all_nodes_report", 5s));
      if (!nodes.is_array()) continue;
      for (const auto& node : nodes) alive = alive || node.value("address", "") == "1";
    }
    ASSERT_TRUE(alive) << "kill " << n << "\n" << service->Output();
    ++survived;

    // Settings, selections and tokens saved as fast as they come, and a
    // SIGKILL somewhere in the middle.
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread storm([&] {
      // The main thread is reading from `bus` meanwhile, so the storm publishes through a client
      // of its own. If it cannot connect or publish it just ends, and the pass goes on.
      TestMqttClient sender(Cloud::Get().broker.Uri());
      if (!sender.Connect()) return;
      for (int k = 0; !stop; ++k) {
        bus::VexaMessage m;
        // The remainders by 3 and by 2 give a cycle of six: "2s", both heaters, tokens, "3s", the
        // first heater alone, tokens. Each setting thus differs from the one saved before it, and
        // sim-heater-2 is added and removed in turn.
        switch (k % 3) {
          case 0:
            m = bus::NewStringMessage("cmd.config.set_polling_interval", "kelvo",
                                      k % 2 == 0 ? "2s" : "3s");
            break;
          case 1:
            m = bus::NewObjectMessage(
                "cmd.config.extended_set", "kelvo",
                bus::RawJson{k % 2 == 0
                                 ? R"({"selected_devices":["sim-heater-1"]})"
                                 : R"({"selected_devices":["sim-heater-1","sim-heater-2"]})"});
            break;
          default:
            m = bus::NewObjectMessage("cmd.auth.set_tokens", "kelvo", bus::RawJson{kTokens});
        }
        auto json = m.SerializeToJson();
        if (!json || !sender.Publish(kAdapterCmd, *json)) return;
        ++sent;
      }
    });
    // Reads the reports until the moment of the kill.
    bus.Expect(kMarker, "never", std::chrono::milliseconds(kill_after_ms(random)));
    ASSERT_TRUE(service->Signal(SIGKILL));
    // Set only after the signal, so commands are still flowing when the process dies. The join
    // must come before `sent` is read and before the locals the thread refers to go away.
    stop = true;
    storm.join();
    commands += sent;
    ASSERT_TRUE(service->WaitExit(10s).has_value());
    // Reports of the dead process are read now; left in the queue, they would be booked to the
    // next start and look like repeated announcements.
    ASSERT_TRUE(bus.Drain());
    if (HasFatalFailure()) return;
  }
  std::cout << "SIGKILLs while saving: " << kills << " (seed " << seed << "), restarts that loaded "
            << "tokens and heaters: " << survived << ", commands sent: " << commands
            << ", inclusion reports: " << inclusions << "\n";
  RecordProperty("kills", kills);
  RecordProperty("survived", survived);
}

// A fault of the cloud and the command that must then be refused with a
// clear error.
struct CloudFault {
  std::string name;
  // Set one after the other and in force together, so a row can combine faults, as with 401 from
  // the cloud while the proxy fails too. One /sim/ok clears them.
  std::vector<std::string> controls;
  enum Probe { kSetpoint, kManifest, kBackoff } probe;
  // Command errors need only contain this text; the manifest's text must equal it.
  std::string expected;  // a part of the error, or of the manifest's warning
  bool down = false;     // the heater must be reported DOWN before the cloud returns
};

TEST(Chaos, CloudFailingEveryWayThenBack) {
  ASSERT_TRUE(Cloud::Get().Ready());
  ASSERT_TRUE(Cloud::Get().Control("/sim/ok"));
  const int rounds = Long() ? 10 : 1;
  // At least one row must set `down`: the recovery check at the end of a round needs a DOWN report
  // from this phase, and the backoff row is the one that waits for it.
  const std::vector<CloudFault> faults = {
      {"500", {"mode=500"}, CloudFault::kSetpoint, "request failed with status code 500"},
      {"backoff",
       {"mode=500"},
       CloudFault::kBackoff,
       "controller: failed to retrieve setpoint for mode: eco",
       true},
      {"429", {"mode=429"}, CloudFault::kSetpoint, "request failed with status code 429"},
      {"401 storm", {"mode=401"}, CloudFault::kSetpoint, "request failed with status code 401"},
      {"401 and proxy down",
       {"mode=401", "mode=500&target=proxy"},
       CloudFault::kSetpoint,
       "client: failed to authorize"},
      {"hang", {"mode=hang"}, CloudFault::kSetpoint, "request failed with status code 504"},
      {"huge body", {"mode=huge"}, CloudFault::kSetpoint, "larger than"},
      {"malformed JSON",
       {"mode=badjson"},
       CloudFault::kManifest,
       "Warning! Failed to retrieve any devices from MyUplink, please try again later."},
  };

  Home home;
  home.defaults["ping_interval"] = "3s";
  Bus bus(Cloud::Get().broker.Uri());
  ASSERT_TRUE(bus.Connect());
  // Grows only while the bus is being read. Its size serves as a time mark: a test notes it before
  // an action and then looks only at reports from that index on.
  std::vector<std::string> statuses;  // node reports of thing 1, in order
  bus.on_message = [&](const std::string& topic, const bus::VexaMessage& m) {
    if (topic != kAdapterEvt || m.type != "evt.network.node_report") return;
    auto value = nlohmann::json::parse(m.GetRawObjectValue(), nullptr, false);
    if (value.is_object() && value.value("address", "") == "1") {
      statuses.push_back(value.value("status", ""));
    }
  };
  // Whether thing 1 reports `status` (again) after the first `since` node
  // reports, waiting up to `timeout` for it.
  auto reports = [&](const std::string& status, size_t since, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (true) {
      // Reports already read come first, because waiting for a command's answer also fills the
      // list. A DOWN that arrived during a command is found here without further waiting.
      for (size_t i = since; i < statuses.size(); ++i) {
        if (statuses[i] == status) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return false;
      bus.Expect(kAdapterEvt, "evt.network.node_report", left);
    }
  };
  auto service = home.Start();
  ASSERT_NO_FATAL_FAILURE(LinkAndSelect(bus, R"(["sim-heater-1"])", 1));
  ASSERT_TRUE(reports("UP", 0, 30s)) << service->Output();

  int uid = 0;
  // Sends a heater command with a reply topic: "ok" when the heater reports
  // `success_type` with `success_value`, else the error text or "(no answer)".
  auto command = [&](bus::VexaMessage message, const std::string& success_type,
                     const std::string& success_value) -> std::string {
    message.response_to_topic = kReply;
    message.uid = "cmd-" + std::to_string(++uid);
    const std::string id = message.uid;
    EXPECT_TRUE(bus.Send(kHeaterCmd, message));
    std::string outcome = "(no answer)";
    bus.ExpectIf(
        [&](const std::string& topic, const bus::VexaMessage& m) {
          if (topic == kReply && m.type == "evt.error.report" && m.correlation_id == id) {
            // An error may come without properties or without "msg"; both give "(empty error)",
            // which stays distinct from no answer at all.
            auto msg = m.properties ? m.properties->find("msg") : bus::Props::const_iterator();
            outcome = m.properties && msg != m.properties->end() ? msg->second : "(empty error)";
            return true;
          }
          // Only errors are paired with the command by uid; success is the heater's own report on
          // its event topic. Object values are searched for the text, such as 55 in a setpoint,
          // while string values such as a mode must match exactly in the branch below.
          if (topic == kHeaterEvt && m.type == success_type &&
              m.GetRawObjectValue().find(success_value) != std::string::npos) {
            outcome = "ok";
            return true;
          }
          if (topic == kHeaterEvt && m.type == success_type &&
              m.GetStringValue().value_or("") == success_value) {
            outcome = "ok";
            return true;
          }
          return false;
        },
        40s);
    return outcome;
  };
  auto setpoint = [] {
    return bus::NewObjectMessage("cmd.setpoint.set", "water_heater",
                                 bus::RawJson{R"({"type":"normal","temp":55,"unit":"C"})"});
  };

  // Counts faults, not single commands: a round adds 8, one per row, though the backoff row sends
  // several commands.
  int refused = 0;
  std::vector<double> recoveries;
  for (int r = 1; r <= rounds; ++r) {
    // A heater that loses its connection goes DOWN and comes back UP.
    size_t since = statuses.size();
    ASSERT_TRUE(Cloud::Get().Control("/sim/fail?mode=disconnect&device=sim-heater-1"));
    ASSERT_TRUE(reports("DOWN", since, 30s)) << service->Output();
    // Writes still reach a disconnected heater.
    EXPECT_EQ(command(setpoint(), "evt.setpoint.report", "55"), "ok");
    since = statuses.size();
    ASSERT_TRUE(Cloud::Get().Control("/sim/ok"));
    ASSERT_TRUE(reports("UP", since, 30s)) << service->Output();

    // The cloud failing every way: each command refused with a clear error.
    const size_t reports_before = statuses.size();
    for (const auto& fault : faults) {
      SCOPED_TRACE(fault.name);
      const size_t since = statuses.size();
      for (const auto& control : fault.controls) {
        ASSERT_TRUE(Cloud::Get().Control("/sim/fail?" + control));
      }
      if (fault.probe == CloudFault::kManifest) {
        ASSERT_TRUE(bus.Send(
            kAdapterCmd, bus::NewStringMessage("cmd.app.get_manifest", "kelvo", "manifest_state")));
        auto manifest = ValueOf(bus.Expect(kAdapterEvt, "evt.app.manifest_report", 30s));
        std::string text;
        for (const auto& block : manifest.value("ui_blocks", nlohmann::json::array())) {
          if (block.value("id", "") == "configuration") text = block["text"].value("en", "");
        }
        EXPECT_EQ(text, fault.expected) << manifest.dump();
        ++refused;
      } else {
        if (fault.probe == CloudFault::kSetpoint) {
          std::string error = command(setpoint(), "evt.setpoint.report", "55");
          EXPECT_NE(error.find(fault.expected), std::string::npos) << error;
        } else {
          // Once a read of the points has failed, reads wait: commands that
          // need the points are refused without asking the cloud.
          auto mode = [&] {
            return command(bus::NewStringMessage("cmd.mode.set", "water_heater", "eco"),
                           "evt.mode.report", "eco");
          };
          std::string error;
          auto deadline = Clock::now() + 20s;
          // The first tries may still succeed or fail in another way, until a read has failed and
          // the backoff holds. Each try is a full command, repeated until the expected error shows
          // or 20 seconds are over.
          while ((error = mode()).find(fault.expected) == std::string::npos &&
                 Clock::now() < deadline) {
            std::this_thread::sleep_for(300ms);
          }
          EXPECT_NE(error.find(fault.expected), std::string::npos) << error;
          auto reads = [] { return Cloud::Get().Stats()["points_by_device"]["sim-heater-1"]; };
          const auto before = reads();
          // Two missing counters would both be null and compare equal, so the counter must be
          // shown to exist before it can prove that no read was made.
          ASSERT_TRUE(before.is_number()) << Cloud::Get().Stats();
          for (int i = 0; i < 3; ++i) {
            error = mode();
            EXPECT_NE(error.find(fault.expected), std::string::npos) << error;
          }
          EXPECT_EQ(reads(), before);
        }
        // Has to come before /sim/ok, while the fault still gives the heater a reason to go down.
        if (fault.down) {
          EXPECT_TRUE(reports("DOWN", since, 30s)) << service->Output();
        }
        ++refused;
      }
      ASSERT_TRUE(Cloud::Get().Control("/sim/ok"));
      // No fault may cost the account its link: the refresh token on disk stays the same and the
      // access token is not emptied, even after refused authorizations.
      auto config = home.Stored("config.json");
      EXPECT_EQ(config.value("my_uplink_refresh_token", ""), kRefreshToken) << fault.name;
      EXPECT_NE(config.value("my_uplink_access_token", ""), "") << fault.name;
      ASSERT_TRUE(service->Running()) << service->Output();
    }

    // Back to full service: UP again, and commands that need the heater's
    // points and writes succeed.
    auto back = Clock::now();
    // For a reverse iterator at index i, rend() minus it is i + 1. With UP, DOWN, UP, DOWN, UP the
    // last DOWN has index 3 and gives 4, so with reports_before at 3 it counts as new. The same 4
    // is the index just after that DOWN, where the search for UP begins.
    auto last_down = std::find(statuses.rbegin(), statuses.rend(), "DOWN");
    const bool went_down = last_down != statuses.rend() &&
                           static_cast<size_t>(statuses.rend() - last_down) > reports_before;
    EXPECT_TRUE(went_down) << "no DOWN report while the cloud failed";
    if (went_down) {
      const size_t after_down = static_cast<size_t>(statuses.rend() - last_down);
      ASSERT_TRUE(reports("UP", after_down, 90s)) << service->Output();
    }
    // Near zero when the UP was already read during a later fault. The figure is only printed; the
    // limit is the 90 seconds above.
    recoveries.push_back(std::chrono::duration<double>(Clock::now() - back).count());
    EXPECT_EQ(command(setpoint(), "evt.setpoint.report", "55"), "ok");
    // The heater's points come back once the reads' backoff has passed.
    std::string error;
    auto deadline = Clock::now() + 90s;
    while (true) {
      error = command(bus::NewStringMessage("cmd.mode.set", "water_heater", "eco"),
                      "evt.mode.report", "eco");
      // Checked after the command, so there is at least one try, and the last may run past the
      // deadline by its own wait.
      if (error == "ok" || Clock::now() > deadline) break;
      std::this_thread::sleep_for(1s);
    }
    EXPECT_EQ(error, "ok") << "a mode change still fails after the cloud came back";
  }
  EXPECT_TRUE(service->Running());
  // A zero timeout only looks at the output there is; the line must not be in it.
  EXPECT_FALSE(service->WaitForLine("CRASHED", 0ms)) << service->Output();
  // The extra one is the disconnected heater, which is tested ahead of the table.
  std::cout << "cloud fault rounds: " << rounds << ", fault kinds: " << faults.size() + 1
            << ", commands refused with a clear error: " << refused << ", node reports:";
  for (const auto& s : statuses) std::cout << ' ' << s;
  std::cout << "\nseconds waited for UP after the last fault:";
  for (double s : recoveries) std::cout << ' ' << s;
  std::cout << "\n";
  RecordProperty("refused", refused);
  // A clean shutdown is not the subject here, so the process is simply killed and the results are
  // not checked.
  service->Signal(SIGKILL);
  service->WaitExit(10s);
}

}  // namespace
}  // namespace kelvo::cmd
