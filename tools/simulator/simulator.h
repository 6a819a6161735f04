#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "tools/simulator/faults.h"
#include "tools/simulator/heaters.h"
#include "tools/simulator/line_log.h"

// A stand-in for everything outside the hub that the service talks to: the
// myUplink cloud API, the partner auth proxy and the hub's cloud-bridge
// service. A developer tool, not part of the service.
namespace kelvo::simulator {

struct Options {
  // Where the HTTPS server listens; port 0 picks a free one.
  std::string bind_address = "127.0.0.1";
  int http_port = 8443;
  // The broker where hub token requests are answered; empty: no bus.
  std::string broker_uri;
  // Fake credentials: the hub token handed out on the bus (and required by
  // the proxy) and the one refresh token that the proxy accepts.
  std::string hub_token = "sim-hub-token";
  std::string refresh_token = "sim-refresh-token";
  // Validity of the access tokens that the proxy issues.
  std::chrono::seconds token_ttl{3600};
  // Simulated seconds per real second; 0 freezes the heaters.
  double time_scale = 10;
  // How long an idle connection is kept open for the next request; 0: every
  // answer says "Connection: close" and the connection is closed after it.
  std::chrono::seconds keep_alive{15};
  // How long a request stalled by a "hang" fault waits before it is
  // answered with 504 (unless /sim/ok releases it first).
  std::chrono::milliseconds hang_for{90000};
  // The heaters; empty: DefaultHeaters(3).
  std::vector<HeaterSetup> heaters;
  // Faults in force from the start.
  std::vector<Fault> faults;
  // When set, the CA certificate (PEM) is written there at start.
  std::string ca_out;
  // Request and event lines; empty: StdoutLineLog().
  LineLog log;
  // The clock the heaters follow; empty: the steady clock.
  SteadyClock clock;
};

// One HTTPS server that answers
//   the myUplink API: GET /v2/protected-ping, GET /v2/systems/me,
//     GET /v2/devices/<id>, GET and PATCH /v2/devices/<id>/points;
//   the partner auth proxy: POST /api/control/edge/proxy/refresh and
//     POST /api/control/edge/proxy/auth-code;
//   its own controls: POST /sim/fail, POST /sim/ok, POST /sim/revoke,
//     POST /sim/tokens, GET /sim/state, GET /sim/stats;
// with a certificate from a CA made at start, and, with a broker, the hub
// token requests on the bus. Every request is logged in one line.
class Simulator {
 public:
  explicit Simulator(Options options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Makes the certificates, writes the CA file, listens, connects to the
  // broker and puts the initial faults in force.
  Status Start();
  // Releases stalled requests, leaves the bus and stops listening.
  void Stop();

  int Port() const;
  // "https://<address>:<port>" (127.0.0.1 when listening on every address).
  std::string BaseUrl() const;
  // The CA certificate that clients must trust (PEM).
  const std::string& CaPem() const;

  // A new access token with the refresh token, as the proxy answers: the
  // JSON object of an OAuth2 token answer.
  std::string IssueTokens();

  // Puts a fault in force as POST /sim/fail does: "disconnect" marks the
  // heater (every heater without a device) disconnected, the others wait
  // for requests. Fails for an unknown device.
  Status AddFault(const Fault& fault);

  Fleet& Heaters();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::simulator
