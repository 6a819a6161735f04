/*
 * Converts between an Address and its topic text, a row of "key:value" levels joined by slashes.
 * The key "ad" occurs twice in a device address, so position gives it its meaning: before "sv" it
 * is the resource's address, after it the service's. Serialize chooses the levels by resource
 * type, while NewAddressFromString takes whatever levels it finds and does not ask for missing
 * ones.
 */
#include "bus/address.h"

#include <utility>
#include <vector>

namespace kelvo::bus {
namespace {

constexpr std::string_view kIncorrectlyFormatted = "Incorrectly formatted address";

// One "key:value" level; the wildcards "+" and "#" stand alone so that an
// address can also spell a subscription pattern.
void AppendLevel(std::string& out, std::string_view key, std::string_view value) {
  // The slash goes before a level rather than after it, so the topic neither starts nor ends with
  // one.
  if (!out.empty()) out += '/';
  if (value == "+" || value == "#") {
    out += value;
    return;
  }
  out += key;
  out += ':';
  out += value;
}

// Keeps empty parts: "a//b" gives "a", "" and "b", and an empty text gives one empty part. The
// views point into `text`, which must outlive them.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

}  // namespace

// A device gives pt, mt, rt, rn, ad, sv, ad in this order; the resource types stop after the first
// ad, and discovery after rt. An unlisted resource type adds no levels.
std::string Address::Serialize() const {
  const std::string_view pt = payload_type.empty() ? std::string_view("j1") : payload_type;
  const bool resource = resource_type == "ad" || resource_type == "app" || resource_type == "cloud";
  const bool device = resource_type == "dev";
  const bool discovery = resource_type == "discovery";

  std::string topic;
  if (resource || device || discovery) {
    AppendLevel(topic, "pt", pt);
    AppendLevel(topic, "mt", msg_type);
    AppendLevel(topic, "rt", resource_type);
  }
  if (resource || device) {
    AppendLevel(topic, "rn", resource_name);
    AppendLevel(topic, "ad", resource_address);
  }
  if (device) {
    AppendLevel(topic, "sv", service_name);
    AppendLevel(topic, "ad", service_address);
  }
  if (!global_prefix.empty()) return global_prefix + "/" + topic;
  return topic;
}

// Returns the parsed address, or an error at the first malformed level. An empty topic is one
// empty level, which counts as an empty prefix and gives an empty address.
Result<Address> NewAddressFromString(std::string_view topic) {
  Address addr;
  const std::vector<std::string_view> levels = Split(topic, '/');
  for (size_t i = 0; i < levels.size(); ++i) {
    const std::string_view level = levels[i];
    const size_t colon = level.find(':');
    // The first level alone may lack a colon and is then the global prefix; a bare "+" or "#"
    // further on is refused.
    if (i == 0 && colon == std::string_view::npos) {
      addr.global_prefix = std::string(level);
      continue;
    }
    // Exactly one colon is allowed, so a value cannot contain one: "rn:a:b" fails.
    if (colon == std::string_view::npos || level.find(':', colon + 1) != std::string_view::npos) {
      return Fail(std::string(kIncorrectlyFormatted));
    }
    const std::string_view key = level.substr(0, colon);
    std::string value(level.substr(colon + 1));
    if (key == "pt") {
      addr.payload_type = std::move(value);
    } else if (key == "mt") {
      addr.msg_type = std::move(value);
    } else if (key == "rt") {
      addr.resource_type = std::move(value);
    } else if (key == "rn") {
      addr.resource_name = std::move(value);
    } else if (key == "sv") {
      addr.service_name = std::move(value);
    } else if (key == "ad") {
      // In "ad:1/sv:y/ad:2" service_name is still empty at the first ad, so 1 goes to the resource
      // and 2 to the service.
      if (addr.service_name.empty()) {
        addr.resource_address = std::move(value);
      } else {
        addr.service_address = std::move(value);
      }
    }
    // Any other key is not part of the address and is skipped.
  }
  return addr;
}

}  // namespace kelvo::bus
