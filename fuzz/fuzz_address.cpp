// Topic addresses: whatever a topic parses into prints as a topic that parses
// back into the same address, whenever the address can be printed at all
// (its resource type is one that names levels, a device address names its
// service, and no value holds a level separator or is a wildcard, which
// prints as a subscription pattern).

#include <string>

#include "bus/address.h"
#include "fuzz_check.h"

namespace {

bool Plain(const std::string& value) {
  return value.find('/') == std::string::npos && value.find(':') == std::string::npos &&
         value != "+" && value != "#";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvo::bus::Address;
  using kelvo::bus::NewAddressFromString;
  const std::string topic(kelvo::fuzz::AsText(data, size));
  auto parsed = NewAddressFromString(topic);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().Text() == "Incorrectly formatted address", "error",
               parsed.error().Text());
    return 0;
  }
  const Address& a = *parsed;
  const std::string printed = a.Serialize();
  auto again = NewAddressFromString(printed);

  const std::string& rt = a.resource_type;
  const bool resource = rt == "ad" || rt == "app" || rt == "cloud";
  const bool device = rt == "dev";
  const bool discovery = rt == "discovery";
  // A device address without a service prints "sv:" and "ad:" as its last
  // levels, and an "ad" read before a service name is the resource address:
  // only device addresses with a service name print as they read.
  const bool printable =
      (resource || device || discovery) && Plain(a.payload_type) && Plain(a.msg_type) &&
      (discovery || (Plain(a.resource_name) && Plain(a.resource_address))) &&
      (!device || (Plain(a.service_name) && Plain(a.service_address) && !a.service_name.empty())) &&
      a.global_prefix.find('/') == std::string::npos &&
      a.global_prefix.find(':') == std::string::npos;
  if (!printable) return 0;
  FUZZ_CHECK(again.has_value(), "topic", topic, "printed", printed);
  Address want;
  want.global_prefix = a.global_prefix;
  want.payload_type = a.payload_type.empty() ? "j1" : a.payload_type;
  want.msg_type = a.msg_type;
  want.resource_type = a.resource_type;
  if (!discovery) {
    want.resource_name = a.resource_name;
    want.resource_address = a.resource_address;
  }
  if (device) {
    want.service_name = a.service_name;
    want.service_address = a.service_address;
  }
  FUZZ_CHECK(*again == want, "topic", topic, "printed", printed, "printed again",
             again->Serialize());
  FUZZ_CHECK(again->Serialize() == printed, "topic", topic, "printed", printed);
  return 0;
}
