#pragma once

#include <memory>
#include <string>

#include "adapter/interfaces.h"

namespace kelvo::bus {
class MqttTransport;
}

namespace kelvo::adapter {

// Publishes the events of the adapter named `adapter_name` at
// `adapter_address` through `transport`:
// - adapter and thing messages on pt:j1/mt:evt/rt:ad/rn:<name>/ad:<address>
//   with "serv" the adapter name;
// - service messages on the service's topic with message type "evt" and
//   "serv" the service name.
std::shared_ptr<Publisher> NewPublisher(std::shared_ptr<bus::MqttTransport> transport,
                                        std::string adapter_name, std::string adapter_address);

}  // namespace kelvo::adapter
