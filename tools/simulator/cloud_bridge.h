#pragma once

#include <memory>
#include <string>
#include <thread>

#include "bus/transport.h"
#include "common/error.h"
#include "tools/simulator/faults.h"
#include "tools/simulator/line_log.h"

namespace kelvo::simulator {

// Plays the hub's cloud-bridge service ("skyrelay") on the bus: answers every
// hub token request on pt:j1/mt:cmd/rt:app/rn:skyrelay/ad:1 with an
// "evt.skyrelay.auth_token_report" carrying the hub token, sent to the
// request's "resp_to" as a reply to it. Faults with the target "bus" make it
// stay silent ("hang") or answer with an error report ("500").
class CloudBridge {
 public:
  CloudBridge(std::string broker_uri, std::string hub_token, std::shared_ptr<Faults> faults,
              LineLog log);
  ~CloudBridge();
  CloudBridge(const CloudBridge&) = delete;
  CloudBridge& operator=(const CloudBridge&) = delete;

  // Connects (a few attempts within seconds) and subscribes; after that the
  // connection is re-established by itself whenever it drops.
  Status Start();
  void Stop();

 private:
  void Serve();
  void Handle(const bus::Message& message);

  const std::string broker_uri_;
  const std::string hub_token_;
  const std::shared_ptr<Faults> faults_;
  const LineLog log_;
  std::shared_ptr<bus::MqttTransport> transport_;
  std::shared_ptr<bus::MessageCh> requests_;
  std::thread thread_;
};

}  // namespace kelvo::simulator
