/*
 * Splits a broker address into host, port and TLS flag, and wraps the mosquitto calls for set-up,
 * error texts and topic checks. ParseBrokerUri takes the scheme first, then drops a lone slash at
 * the end, then separates host and port. The functions do not call one another, and the once flag
 * is the one piece of state kept here.
 */
#include "bus/broker_uri.h"

#include <mosquitto.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

namespace kelvo::bus {

Result<BrokerUri> ParseBrokerUri(std::string_view uri) {
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("invalid broker address \"{}\": {}", uri, why));
  };
  auto sep = uri.find("://");
  if (sep == std::string_view::npos) return bad("no scheme");
  std::string_view scheme = uri.substr(0, sep);
  BrokerUri out;
  if (scheme == "tcp" || scheme == "mqtt") {
    out.port = 1883;
  } else if (scheme == "ssl" || scheme == "mqtts") {
    out.port = 8883;
    out.tls = true;
  } else {
    return bad("unsupported scheme");
  }
  std::string_view rest = uri.substr(sep + 3);
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    if (rest.substr(slash) != "/") return bad("unexpected path");
    rest = rest.substr(0, slash);
  }
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return bad("unclosed bracket");
    // For "[::1]:1884", `close` is 4, the host is "::1" and `after` is ":1884".
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad("unexpected text after the host");
      port = after.substr(1);
      if (port.empty()) return bad("empty port");
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    // A colon with nothing after it is refused, so the scheme's default port applies only when the
    // colon is absent too.
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (port.empty()) return bad("empty port");
  }
  if (host.empty()) return bad("no host");
  if (!port.empty()) {
    int value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // from_chars stops at the first character that is no digit: "12ab" reads 12 but leaves `end`
    // short of the end of the text, which refuses it.
    if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
      return bad("invalid port");
    }
    out.port = value;
  }
  out.host = std::string(host);
  return out;
}

void InitMqttLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string MqttErrorText(int code) {
  // errno must still hold the failed call's value, so ask for the text before making other calls
  // that can change it.
  if (code == MOSQ_ERR_ERRNO) return std::strerror(errno);
  return mosquitto_strerror(code);
}

Status CheckPublishTopic(std::string_view topic) {
  if (topic.empty()) return Fail("invalid topic: empty");
  if (topic.size() > 65535) return Fail("invalid topic: longer than 65535 bytes");
  if (topic.find('\0') != std::string_view::npos) return Fail("invalid topic: contains NUL");
  if (topic.find_first_of("+#") != std::string_view::npos) {
    return Fail("invalid topic: contains a wildcard");
  }
  // The length check above keeps this cast to int in range.
  if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS) {
    return Fail("invalid topic: not valid UTF-8");
  }
  return Ok();
}

}  // namespace kelvo::bus
