#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kelvo::bus {

// The address of a resource on the bus, spelled out by the levels of a topic
// such as pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:1.
// Every field is empty when absent.
struct Address {
  std::string global_prefix;     // first level without a key
  std::string payload_type;      // "pt": "j1" or "j1c1" (empty is written as "j1")
  std::string msg_type;          // "mt": "cmd", "evt", "rsp"
  std::string resource_type;     // "rt": "ad", "app", "dev", "cloud", "discovery"
  std::string resource_name;     // "rn"
  std::string resource_address;  // first "ad"
  std::string service_name;      // "sv"
  std::string service_address;   // second "ad"

  // The topic text. The resource type decides which levels are written; a
  // value that is exactly "+" or "#" is written alone so that an address can
  // also spell a subscription pattern.
  std::string Serialize() const;

  bool operator==(const Address&) const = default;
};

// Reads a topic; fails with "Incorrectly formatted address" when a level
// after the first does not hold exactly one ':'.
Result<Address> NewAddressFromString(std::string_view topic);

}  // namespace kelvo::bus
