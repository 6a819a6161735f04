#pragma once

#include <string>

namespace kelvo::router {

// A subscription topic built from the levels of an address; an empty part
// matches any value ("+").
struct TopicPattern {
  std::string payload_type;
  std::string msg_type;
  std::string resource_type;
  std::string resource_name;
  std::string resource_address;
  std::string service_name;
  std::string service_address;

  // Each part as one topic level: its key and value, or "+" when empty.
  std::string Pt() const;
  std::string Mt() const;
  std::string Rt() const;
  std::string Rn() const;
  std::string Ra() const;
  std::string Sv() const;
  std::string Sa() const;

  // The subscription topic. The resource type decides the levels: "ad",
  // "app" and "cloud" stop at the resource address, "discovery" at the
  // resource type, anything else (empty and "dev" included) has all seven.
  std::string String() const;
};

// Every message of the adapter `name`/`address`.
TopicPattern TopicPatternAdapter(std::string name, std::string address);
// Every message of every device service of the adapter `name`/`address`.
TopicPattern TopicPatternDevices(std::string name, std::string address);

}  // namespace kelvo::router
