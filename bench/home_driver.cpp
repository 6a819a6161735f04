// The bus side of `scripts/bench home`: does what the hub's user interface
// and its users do to the service (hand over tokens, select the offered
// heaters, ask for reports, change modes) and times the answers. Each
// command prints one line of `key=value` figures.
//
//   home_driver cpu PID                         CPU time of a process so far (ns)
//   home_driver tokens HOST PORT ENVELOPE       publishes a cmd.auth.set_tokens envelope
//   home_driver select HOST PORT N              selects every offered heater (N expected)
//   home_driver flood HOST PORT RATE SECONDS A  report commands to things A ("1,2,3")
//   home_driver modes HOST PORT COUNT A         mode commands, one at a time, and their reports
//   home_driver command HOST PORT A KIND VALUE  one mode ("mode", VALUE a mode name) or normal
//                                               setpoint ("setpoint", VALUE in °C) command to
//                                               thing A and what answered it
#include <mosquitto.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr char kAdapterCmd[] = "pt:j1/mt:cmd/rt:ad/rn:kelvo/ad:1";
constexpr char kAdapterEvt[] = "pt:j1/mt:evt/rt:ad/rn:kelvo/ad:1";
constexpr char kThingPrefix[] = "rt:dev/rn:kelvo/ad:1/sv:";

std::string ServiceTopic(const char* mt, const std::string& service, const std::string& address) {
  return std::string("pt:j1/mt:") + mt + "/" + kThingPrefix + service + "/ad:" + address;
}

struct Received {
  std::string topic;
  std::string payload;
  Clock::time_point at;
};

// One MQTT connection that receives every event into a queue.
class Bus {
 public:
  Bus(const char* host, int port) {
    mosquitto_lib_init();
    m_ = mosquitto_new(nullptr, true, this);
    mosquitto_int_option(m_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_max_inflight_messages_set(m_, 0);
    mosquitto_message_callback_set(m_, [](mosquitto*, void* obj, const mosquitto_message* msg) {
      auto* bus = static_cast<Bus*>(obj);
      Received r{msg->topic, std::string(static_cast<const char*>(msg->payload), msg->payloadlen),
                 Clock::now()};
      std::lock_guard lock(bus->mu_);
      bus->queue_.push_back(std::move(r));
      bus->cv_.notify_all();
    });
    mosquitto_subscribe_callback_set(m_, [](mosquitto*, void* obj, int, int, const int*) {
      auto* bus = static_cast<Bus*>(obj);
      std::lock_guard lock(bus->mu_);
      bus->subscribed_ = true;
      bus->cv_.notify_all();
    });
    if (mosquitto_connect(m_, host, port, 30) != MOSQ_ERR_SUCCESS) {
      std::fprintf(stderr, "home_driver: cannot connect to %s:%d\n", host, port);
      std::exit(1);
    }
    mosquitto_loop_start(m_);
    mosquitto_subscribe(m_, nullptr, "pt:j1/mt:evt/#", 1);
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 10s, [&] { return subscribed_; })) {
      std::fprintf(stderr, "home_driver: no subscription\n");
      std::exit(1);
    }
  }
  ~Bus() {
    mosquitto_disconnect(m_);
    mosquitto_loop_stop(m_, false);
    mosquitto_destroy(m_);
    mosquitto_lib_cleanup();
  }

  void Publish(const std::string& topic, const std::string& payload) {
    mosquitto_publish(m_, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                      1, false);
  }

  // The next message received, or nothing by `deadline`.
  std::optional<Received> Next(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_until(lock, deadline, [&] { return !queue_.empty(); })) return std::nullopt;
    Received r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }

  // The next message of `type` on `topic` whose JSON passes `accept`.
  template <typename Accept>
  std::optional<std::pair<Received, json>> Expect(const std::string& topic, const std::string& type,
                                                  Clock::time_point deadline, Accept accept) {
    while (auto r = Next(deadline)) {
      if (r->topic != topic) continue;
      json m = json::parse(r->payload, nullptr, false);
      if (m.is_object() && m.value("type", "") == type && accept(m)) {
        return std::make_pair(std::move(*r), std::move(m));
      }
    }
    return std::nullopt;
  }
  std::optional<std::pair<Received, json>> Expect(const std::string& topic, const std::string& type,
                                                  Clock::time_point deadline) {
    return Expect(topic, type, deadline, [](const json&) { return true; });
  }

 private:
  mosquitto* m_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Received> queue_;
  bool subscribed_ = false;
};

std::string Envelope(const std::string& type, const std::string& serv, const json& value) {
  static int n = 0;
  std::string val_t = value.is_null() ? "null" : value.is_string() ? "string" : "object";
  return json{{"type", type},
              {"serv", serv},
              {"val_t", val_t},
              {"val", value},
              {"props", nullptr},
              {"tags", nullptr},
              {"ver", "1"},
              {"src", "bench"},
              {"uid", "bench-home-" + std::to_string(getpid()) + "-" + std::to_string(++n)}}
      .dump();
}

std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
  return v[i];
}

int Cpu(pid_t pid) {
  clockid_t clock;
  timespec ts{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &ts) != 0) {
    std::fprintf(stderr, "home_driver: no CPU clock for process %d\n", pid);
    return 1;
  }
  std::printf("%lld\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
  return 0;
}

int Tokens(Bus& bus, const std::string& envelope) {
  auto begin = Clock::now();
  bus.Publish(kAdapterCmd, envelope);
  auto status = bus.Expect(kAdapterEvt, "evt.auth.status_report", begin + 60s);
  if (!status) {
    std::printf("status=none\n");
    return 3;
  }
  std::string text = status->second["val"].value("status", "");
  std::printf("status=%s ms=%.0f\n", text.c_str(), Ms(status->first.at - begin));
  return text == "AUTHENTICATED" ? 0 : 3;
}

// Reads the offered heaters from the manifest and selects them all, as the
// hub's interface does; waits until every new thing has been announced and
// has reported its water temperature (its first points fetch is done).
int Select(Bus& bus, int expected) {
  auto begin = Clock::now();
  bus.Publish(kAdapterCmd, Envelope("cmd.app.get_manifest", "kelvo", "manifest_state"));
  auto manifest = bus.Expect(kAdapterEvt, "evt.app.manifest_report", begin + 30s);
  if (!manifest) {
    std::printf("error=no_manifest\n");
    return 3;
  }
  json offered = json::array();
  for (const json& config : manifest->second["val"].value("configs", json::array())) {
    if (config.value("id", "") != "selected_devices") continue;
    for (const json& option : config["ui"].value("select", json::array())) {
      offered.push_back(option["val"]);
    }
  }
  if (static_cast<int>(offered.size()) != expected) {
    std::printf("error=offered_%zu_heaters\n", offered.size());
    return 3;
  }

  auto selected = Clock::now();
  bus.Publish(kAdapterCmd,
              Envelope("cmd.config.extended_set", "kelvo", json{{"selected_devices", offered}}));
  std::vector<std::string> addresses;
  bool configured = false;
  auto deadline = selected + 120s;
  while (!configured || static_cast<int>(addresses.size()) < expected) {
    auto r = bus.Next(deadline);
    if (!r) break;
    if (r->topic != kAdapterEvt) continue;
    json m = json::parse(r->payload, nullptr, false);
    if (!m.is_object()) continue;
    if (m.value("type", "") == "evt.thing.inclusion_report") {
      addresses.push_back(m["val"].value("address", ""));
    } else if (m.value("type", "") == "evt.app.config_report") {
      configured = m["val"].value("op_status", "") == "ok";
      if (!configured) break;
    }
  }
  auto included = Clock::now();
  if (!configured || static_cast<int>(addresses.size()) != expected) {
    std::printf("error=included_%zu configured=%d\n", addresses.size(), configured);
    return 3;
  }
  // Reports published before the inclusion reports were read stay in the
  // queue, so none is missed here.
  std::set<std::string> waiting;
  for (const std::string& a : addresses) waiting.insert(ServiceTopic("evt", "sensor_wattemp", a));
  while (!waiting.empty()) {
    auto r = bus.Next(deadline);
    if (!r) break;
    waiting.erase(r->topic);
  }
  std::string joined;
  for (const std::string& a : addresses) joined += (joined.empty() ? "" : ",") + a;
  std::printf("addresses=%s included_ms=%.0f reporting_ms=%.0f missing=%zu\n", joined.c_str(),
              Ms(included - selected), Ms(Clock::now() - selected), waiting.size());
  return waiting.empty() ? 0 : 3;
}

// Report commands at `rate` per second for `seconds`, spread over the
// things and their services; counts the reports that come back.
int Flood(Bus& bus, double rate, double seconds, const std::vector<std::string>& addresses) {
  struct Kind {
    const char* service;
    const char* type;
    json value;
    const char* report;
  };
  const Kind kinds[] = {
      {"water_heater", "cmd.mode.get_report", nullptr, "evt.mode.report"},
      {"sensor_wattemp", "cmd.sensor.get_report", "C", "evt.sensor.report"},
      {"water_heater", "cmd.state.get_report", nullptr, "evt.state.report"},
      {"meter_elec", "cmd.meter.get_report", "kWh", "evt.meter.report"},
  };
  std::set<std::string> report_types;
  for (const Kind& k : kinds) report_types.insert(k.report);
  const int total = static_cast<int>(rate * seconds);
  int answered = 0;
  auto count = [&](const Received& r) {
    if (r.topic.find(kThingPrefix) == std::string::npos) return;
    json m = json::parse(r.payload, nullptr, false);
    if (m.is_object() && report_types.contains(m.value("type", ""))) ++answered;
  };
  auto begin = Clock::now();
  for (int i = 0; i < total; ++i) {
    auto due = begin +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(i / rate));
    while (auto r = bus.Next(due)) count(*r);
    const Kind& k = kinds[(i / addresses.size()) % std::size(kinds)];
    const std::string& address = addresses[i % addresses.size()];
    bus.Publish(ServiceTopic("cmd", k.service, address), Envelope(k.type, k.service, k.value));
  }
  auto sent = Clock::now();
  auto drain = sent + 5s;
  while (answered < total) {
    auto r = bus.Next(drain);
    if (!r) break;
    count(*r);
  }
  std::printf("sent=%d answered=%d rate=%.1f\n", total, answered,
              total / (Ms(sent - begin) / 1000));
  return 0;
}

// Mode commands one at a time, each answered by a mode report with the
// mode asked for; alternates eco and normal on each thing.
int Modes(Bus& bus, int count, const std::vector<std::string>& addresses) {
  std::vector<double> latency;
  std::map<std::string, int> turns;
  int lost = 0;
  for (int i = 0; i < count; ++i) {
    const std::string& address = addresses[i % addresses.size()];
    std::string mode = turns[address]++ % 2 == 0 ? "eco" : "normal";
    auto begin = Clock::now();
    bus.Publish(ServiceTopic("cmd", "water_heater", address),
                Envelope("cmd.mode.set", "water_heater", mode));
    auto report =
        bus.Expect(ServiceTopic("evt", "water_heater", address), "evt.mode.report", begin + 30s,
                   [&](const json& m) { return m.value("val", json()) == mode; });
    if (report) {
      latency.push_back(Ms(report->first.at - begin));
    } else {
      ++lost;
    }
  }
  std::printf("n=%d p50_ms=%.0f p99_ms=%.0f max_ms=%.0f lost=%d\n", count, Percentile(latency, 0.5),
              Percentile(latency, 0.99), Percentile(latency, 1), lost);
  return lost == 0 ? 0 : 3;
}

// One command to one thing, answered either by the report that carries the
// value asked for or by an error report on the service's topic. Exit status
// 0 only for the report; the line says which answer came (report, error or
// none within 30 s).
int Command(Bus& bus, const std::string& address, const std::string& kind,
            const std::string& value) {
  const std::string cmd = ServiceTopic("cmd", "water_heater", address);
  const std::string evt = ServiceTopic("evt", "water_heater", address);
  std::string report_type;
  json wanted;
  if (kind == "mode") {
    report_type = "evt.mode.report";
    wanted = value;
    bus.Publish(cmd, Envelope("cmd.mode.set", "water_heater", value));
  } else if (kind == "setpoint") {
    report_type = "evt.setpoint.report";
    wanted = std::atof(value.c_str());
    bus.Publish(cmd, Envelope("cmd.setpoint.set", "water_heater",
                              json{{"type", "normal"}, {"temp", wanted}, {"unit", "C"}}));
  } else {
    std::printf("error=unknown_kind\n");
    return 2;
  }
  auto begin = Clock::now();
  auto deadline = begin + 30s;
  while (auto r = bus.Next(deadline)) {
    if (r->topic != evt) continue;
    json m = json::parse(r->payload, nullptr, false);
    if (!m.is_object()) continue;
    const std::string type = m.value("type", "");
    const json& val = m["val"];
    if (type == "evt.error.report") {
      std::string text = val.is_string() ? val.get<std::string>() : val.dump();
      std::replace(text.begin(), text.end(), ' ', '_');
      std::printf("answer=error ms=%.0f text=%s\n", Ms(r->at - begin), text.c_str());
      return 3;
    }
    if (type != report_type) continue;
    bool match = kind == "mode" ? val == wanted
                                : val.is_object() && val.value("type", "") == "normal" &&
                                      val.value("temp", json()) == wanted;
    if (match) {
      std::printf("answer=report ms=%.0f\n", Ms(r->at - begin));
      return 0;
    }
  }
  std::printf("answer=none\n");
  return 3;
}

[[noreturn]] void Usage() {
  std::fputs(
      "usage: home_driver cpu PID\n"
      "       home_driver tokens HOST PORT ENVELOPE\n"
      "       home_driver select HOST PORT N\n"
      "       home_driver flood HOST PORT RATE SECONDS ADDRESSES\n"
      "       home_driver modes HOST PORT COUNT ADDRESSES\n"
      "       home_driver command HOST PORT ADDRESS mode|setpoint VALUE\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) Usage();
  const std::string command = argv[1];
  if (command == "cpu") return Cpu(std::atoi(argv[2]));
  if (argc < 5) Usage();
  const char* host = argv[2];
  const int port = std::atoi(argv[3]);
  if (command == "tokens") {
    Bus bus(host, port);
    return Tokens(bus, argv[4]);
  }
  if (command == "select") {
    Bus bus(host, port);
    return Select(bus, std::atoi(argv[4]));
  }
  if (command == "flood" && argc == 7) {
    Bus bus(host, port);
    return Flood(bus, std::atof(argv[4]), std::atof(argv[5]), SplitComma(argv[6]));
  }
  if (command == "modes" && argc == 6) {
    Bus bus(host, port);
    return Modes(bus, std::atoi(argv[4]), SplitComma(argv[5]));
  }
  if (command == "command" && argc == 7) {
    Bus bus(host, port);
    return Command(bus, argv[4], argv[5], argv[6]);
  }
  Usage();
}
