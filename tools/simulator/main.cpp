// kelvo_simulator: a local stand-in for the myUplink cloud, the partner auth
// proxy and the hub's cloud-bridge service, for running the service on a
// developer's machine. See README.md beside this file.
#include <fmt/format.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "bus/broker_uri.h"
#include "common/duration.h"
#include "tools/simulator/certificates.h"
#include "tools/simulator/simulator.h"

namespace kelvo::simulator {
namespace {

// The defaults quoted here are plain text. Those for the broker, the CA path and the heater count
// repeat the initialisers in Flags, so both places must change together.
constexpr char kUsage[] = R"(usage: kelvo_simulator [flags]

  --broker URI         broker for the hub token requests (default tcp://127.0.0.1:1883;
                       "none": no bus)
  --http-port N        HTTPS port of the myUplink API, the proxy and /sim (default 8443;
                       0: any free port)
  --bind ADDR          address to listen on (default 127.0.0.1)
  --ca-out PATH        where the CA certificate is written (default simulator-ca.pem)
  --hub-info-out PATH  also write a hub info file there
  --hub-token TEXT     the fake hub token (default sim-hub-token)
  --refresh-token TEXT the fake refresh token the proxy accepts (default sim-refresh-token)
  --token-ttl DUR      validity of issued access tokens (default 1h0m0s)
  --time-scale X       simulated seconds per real second (default 10; 0 freezes)
  --hang-for DUR       how long a "hang" fault holds a request (default 1m30s)
  --keep-alive DUR     how long an idle connection is kept open (default 15s; 0s: every
                       answer closes its connection)
  --heaters N          number of heaters, 1 to 9 (default 3)
  --fail QUERY         a fault from the start, as the /sim/fail query, e.g.
                       'mode=500&count=3' or 'mode=disconnect&device=sim-heater-2';
                       may be repeated
  --help               this text
)";

// An empty error means help was asked for: the text goes to stdout and the exit code is 0.
// Otherwise error and text go to stderr and the code is 2. The parsers below rely on this call not
// returning.
[[noreturn]] void Usage(const std::string& error) {
  if (!error.empty()) std::fprintf(stderr, "kelvo_simulator: %s\n\n", error.c_str());
  std::fputs(kUsage, error.empty() ? stdout : stderr);
  std::exit(error.empty() ? 0 : 2);
}

// ParseFlags copies broker and ca_out into options at the end; they stay here too because
// PrintBanner reads them. An empty hub_info_out means that no hub info file is written.
struct Flags {
  Options options;
  std::string broker = "tcp://127.0.0.1:1883";
  std::string ca_out = "simulator-ca.pem";
  std::string hub_info_out;
  int heaters = 3;
};

// Zero passes, so a flag that needs more, such as --token-ttl, checks for itself.
Duration ParseDurationFlag(const std::string& name, const std::string& value) {
  auto d = ParseDuration(value);
  if (!d || *d < Duration::zero()) Usage(fmt::format("{}: not a duration: {}", name, value));
  return *d;
}

double ParseNumberFlag(const std::string& name, const std::string& value) {
  char* end = nullptr;
  double d = std::strtod(value.c_str(), &end);
  // strtod stops at the first character it cannot use, so end must reach the end of the text: for
  // "10x" it stops after 2 of 3 characters and the flag is refused. Writing the range test as !(d
  // >= 0) refuses NaN as well.
  if (value.empty() || end != value.c_str() + value.size() || !(d >= 0)) {
    Usage(fmt::format("{}: not a number from 0: {}", name, value));
  }
  return d;
}

// Takes both "--name value" and "--name=value". A repeated flag overwrites the earlier value,
// except --fail, which adds one fault each time.
Flags ParseFlags(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") Usage("");
    // Only the first '=' separates name from value, so "--fail=mode=500&count=3" gives "--fail"
    // and "mode=500&count=3". Without an '=' substr keeps the whole argument.
    std::string name = arg.substr(0, arg.find('=')), value;
    constexpr std::string_view kFlags[] = {
        "--broker",        "--http-port", "--bind",       "--ca-out",   "--hub-info-out",
        "--hub-token",     "--token-ttl", "--time-scale", "--hang-for", "--heaters",
        "--refresh-token", "--fail",      "--keep-alive"};
    // Checked before a value is taken, so an unknown flag at the end is reported as unknown and
    // not as lacking a value. A new flag needs an entry in this list as well as a branch below.
    if (std::ranges::find(kFlags, name) == std::end(kFlags)) Usage("unknown flag " + name);
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else {
      if (i + 1 >= argc) Usage(fmt::format("{} needs a value", arg));
      value = argv[++i];
    }
    if (name == "--broker") {
      // An empty URI makes Simulator::Start leave out the bridge to the bus.
      f.broker = value == "none" ? "" : value;
    } else if (name == "--http-port") {
      double port = ParseNumberFlag(name, value);
      // A fraction such as 8443.5 changes in the cast and is refused.
      if (port != static_cast<int>(port) || port > 65535) Usage("--http-port: not a port");
      f.options.http_port = static_cast<int>(port);
    } else if (name == "--bind") {
      f.options.bind_address = value;
    } else if (name == "--ca-out") {
      f.ca_out = value;
    } else if (name == "--hub-info-out") {
      f.hub_info_out = value;
    } else if (name == "--hub-token") {
      f.options.hub_token = value;
    } else if (name == "--refresh-token") {
      f.options.refresh_token = value;
    } else if (name == "--token-ttl") {
      f.options.token_ttl =
          std::chrono::duration_cast<std::chrono::seconds>(ParseDurationFlag(name, value));
      // The cast to whole seconds drops the fraction, so a duration under one second arrives here
      // as 0.
      if (f.options.token_ttl.count() < 1) Usage("--token-ttl: at least 1s");
    } else if (name == "--time-scale") {
      f.options.time_scale = ParseNumberFlag(name, value);
    } else if (name == "--hang-for") {
      f.options.hang_for =
          std::chrono::duration_cast<std::chrono::milliseconds>(ParseDurationFlag(name, value));
    } else if (name == "--keep-alive") {
      // Anything under a second is cut to 0, which Routes takes as one request per connection.
      f.options.keep_alive =
          std::chrono::duration_cast<std::chrono::seconds>(ParseDurationFlag(name, value));
    } else if (name == "--heaters") {
      double n = ParseNumberFlag(name, value);
      if (n != static_cast<int>(n) || n < 1 || n > 9) Usage("--heaters: a number from 1 to 9");
      f.heaters = static_cast<int>(n);
    } else if (name == "--fail") {
      // Only the query itself is checked here. Whether its device exists is found out in
      // Simulator::Start, when AddFault asks the fleet.
      auto fault = ParseFaultQuery(value);
      if (!fault) Usage("--fail: " + fault.error().Text());
      f.options.faults.push_back(*fault);
    } else {
      Usage("unknown flag " + name);
    }
  }
  f.options.broker_uri = f.broker;
  f.options.ca_out = f.ca_out;
  f.options.heaters = DefaultHeaters(f.heaters);
  return f;
}

// Makes the printed paths usable from another directory: in /work, "./out/../ca.pem" becomes
// "/work/ca.pem". On an error the path comes back as given.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

// How to point the service at the simulator, printed once at start.
void PrintBanner(Simulator& sim, const Flags& f) {
  std::string base = sim.BaseUrl();
  std::string ca = Absolute(f.ca_out);
  std::string broker_host = "127.0.0.1";
  int broker_port = 1883;
  // If the URI does not parse, the host and port above stay in the printed command.
  if (auto uri = bus::ParseBrokerUri(f.broker)) {
    broker_host = uri->host;
    broker_port = uri->port;
  }
  // IssueTokens registers a working access token, whose lifetime starts now and not when the
  // command is pasted. Its answer is parsed so that val holds an object and not a string of JSON.
  nlohmann::json set_tokens = {{"type", "cmd.auth.set_tokens"},
                               {"serv", "kelvo"},
                               {"val_t", "object"},
                               {"val", nlohmann::json::parse(sim.IssueTokens())},
                               {"props", nullptr},
                               {"tags", nullptr},
                               {"src", "simulator"},
                               {"ver", "1"},
                               {"uid", "simulator-set-tokens"}};
  std::string text = fmt::format(
      R"(
The simulator is ready. Every token below is a fake demo token, printed on purpose.
  myUplink API, partner proxy and /sim controls: {base}
  CA certificate: {ca}
  hub token on the bus: {hub}  (refresh token accepted by the proxy: {refresh})

Run the service against it (bash):
  export KELVO_CA_FILE={ca}
  export KELVO_PARTNER_URL={base}
  {broker_line}
  and set "my_uplink_url": "{base}" in the service's config.json{info}

Hand the service demo tokens (as the hub's user interface would):
  mosquitto_pub -h {bhost} -p {bport} -t pt:j1/mt:cmd/rt:ad/rn:kelvo/ad:1 -m '{set_tokens}'

Make it fail, and recover:
  curl --cacert {ca} -d '' '{base}/sim/fail?mode=500&count=3'
  curl --cacert {ca} -d '' '{base}/sim/fail?mode=disconnect&device=sim-heater-2'
  curl --cacert {ca} -d '' '{base}/sim/ok'
  curl --cacert {ca} '{base}/sim/state'

)",
      fmt::arg("base", base), fmt::arg("ca", ca), fmt::arg("hub", f.options.hub_token),
      fmt::arg("refresh", f.options.refresh_token),
      fmt::arg("broker_line", f.broker.empty()
                                  ? std::string("(no bus: the hub token comes from elsewhere)")
                                  : "export KELVO_HUB_BROKER_URI=" + f.broker),
      fmt::arg("bhost", broker_host), fmt::arg("bport", broker_port),
      fmt::arg("set_tokens", set_tokens.dump()),
      fmt::arg("info", f.hub_info_out.empty() ? std::string()
                                              : fmt::format(",\n  and \"info_file\": \"{}\"",
                                                            Absolute(f.hub_info_out))));
  // The flush gets the banner through a pipe before main blocks in sigwait.
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace
}  // namespace kelvo::simulator

// The exit code is 0 after a signal, 1 when the start or the hub info file fails, and 2 for bad
// flags.
int main(int argc, char** argv) {
  using namespace kelvo::simulator;
  Flags flags = ParseFlags(argc, argv);

  // Signals are taken by sigwait below; every thread started from here on
  // inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // A signal that arrives during the start stays pending until sigwait, so the start is completed
  // first.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // Otherwise a write to a connection that the client has closed could end the process.
  std::signal(SIGPIPE, SIG_IGN);

  Simulator sim(flags.options);
  if (auto started = sim.Start(); !started) {
    std::fprintf(stderr, "kelvo_simulator: %s\n", started.error().Text().c_str());
    return 1;
  }
  // Comes after Start because with --http-port 0 the base URL has no real port until the socket is
  // bound.
  if (!flags.hub_info_out.empty()) {
    nlohmann::json info = {{"hub_id", "sim-hub-1"},         {"site_id", "sim-site-1"},
                           {"site_name", "Simulated home"}, {"site_type", "home"},
                           {"environment", "production"},   {"cloud_api_root_url", sim.BaseUrl()}};
    if (auto written = WriteFileAtomically(flags.hub_info_out, info.dump(1, '\t')); !written) {
      std::fprintf(stderr, "kelvo_simulator: %s\n", written.error().Text().c_str());
      return 1;
    }
  }
  PrintBanner(sim, flags);

  int signal = 0;
  // Takes the signal on this thread without a handler, so Stop may lock mutexes and join threads.
  sigwait(&signals, &signal);
  std::fprintf(stdout, "stopping on signal %d\n", signal);
  sim.Stop();
  return 0;
}
