#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace kelvo::bus {

// Where an MQTT broker listens, read from an address such as
// "tcp://localhost:1883". "tcp" and "mqtt" are plain TCP (port 1883 when
// none is given); "ssl" and "mqtts" are TLS verified against the system's
// certificate authorities (port 8883). An IPv6 host is written in brackets.
struct BrokerUri {
  std::string host;
  int port = 0;
  bool tls = false;
};

Result<BrokerUri> ParseBrokerUri(std::string_view uri);

// Initialises the MQTT client library once per process; safe from any thread.
void InitMqttLibrary();

// The text of a client library error code; for a system error, the text of
// errno as it stands.
std::string MqttErrorText(int code);

// Checks a topic that is to be published to: not empty, no "+" or "#", no
// NUL, at most 65535 bytes, valid UTF-8. A broker closes the connection of a
// client that publishes to such a topic, so it must never reach the wire.
Status CheckPublishTopic(std::string_view topic);

}  // namespace kelvo::bus
