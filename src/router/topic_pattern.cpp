/*
 * Builds subscription topics from the parts of an address. Each part becomes a keyed level or the
 * wildcard "+", and String() joins the levels with "/", the resource type alone deciding how many
 * are written. The two factory functions set only the parts that identify an adapter, so the
 * message type and the service stay wildcards.
 */
#include "router/topic_pattern.h"

#include <string_view>
#include <utility>

namespace kelvo::router {
namespace {

std::string Level(std::string_view key, const std::string& value) {
  if (value.empty()) return "+";
  std::string level(key);
  level += value;
  return level;
}

}  // namespace

std::string TopicPattern::Pt() const { return Level("pt:", payload_type); }
std::string TopicPattern::Mt() const { return Level("mt:", msg_type); }
std::string TopicPattern::Rt() const { return Level("rt:", resource_type); }
std::string TopicPattern::Rn() const { return Level("rn:", resource_name); }
// Uses the same key as Sa(); only the position in the topic tells a resource address from a
// service address.
std::string TopicPattern::Ra() const { return Level("ad:", resource_address); }
std::string TopicPattern::Sv() const { return Level("sv:", service_name); }
std::string TopicPattern::Sa() const { return Level("ad:", service_address); }

std::string TopicPattern::String() const {
  if (resource_type == "ad" || resource_type == "app" || resource_type == "cloud") {
    return Pt() + "/" + Mt() + "/" + Rt() + "/" + Rn() + "/" + Ra();
  }
  if (resource_type == "discovery") return Pt() + "/" + Mt() + "/" + Rt();
  return Pt() + "/" + Mt() + "/" + Rt() + "/" + Rn() + "/" + Ra() + "/" + Sv() + "/" + Sa();
}

TopicPattern TopicPatternAdapter(std::string name, std::string address) {
  TopicPattern pattern;
  pattern.payload_type = "j1";
  pattern.resource_type = "ad";
  pattern.resource_name = std::move(name);
  pattern.resource_address = std::move(address);
  return pattern;
}

TopicPattern TopicPatternDevices(std::string name, std::string address) {
  // Only the type differs from the adapter's pattern, yet it makes String() add the service
  // levels: "kelvo" and "1" give pt:j1/+/rt:dev/rn:kelvo/ad:1/+/+.
  TopicPattern pattern = TopicPatternAdapter(std::move(name), std::move(address));
  pattern.resource_type = "dev";
  return pattern;
}

}  // namespace kelvo::router
