/*
 * Runs tables of addresses and topics through the parser and the publish check, comparing the
 * fields on success and the full error text on refusal. No broker is contacted.
 */
#include "bus/broker_uri.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo::bus {
namespace {

TEST(BrokerUriTest, ReadsSchemesHostsAndPorts) {
  struct Case {
    std::string uri;
    std::string host;
    int port;
    bool tls;
  };
  // Entries without a port expect the scheme's default, 1883 or 8883. The last one shows that a
  // lone trailing slash is accepted.
  const Case cases[] = {
      {"tcp://localhost:1883", "localhost", 1883, false},
      {"tcp://127.0.0.1:41234", "127.0.0.1", 41234, false},
      {"mqtt://broker.local", "broker.local", 1883, false},
      {"ssl://hub:8884", "hub", 8884, true},
      {"mqtts://hub", "hub", 8883, true},
      {"tcp://[::1]:1884", "::1", 1884, false},
      {"tcp://[::1]", "::1", 1883, false},
      {"tcp://host:1/", "host", 1, false},
  };
  for (const auto& c : cases) {
    auto parsed = ParseBrokerUri(c.uri);
    ASSERT_TRUE(parsed) << c.uri << ": " << parsed.error().Text();
    EXPECT_EQ(parsed->host, c.host) << c.uri;
    EXPECT_EQ(parsed->port, c.port) << c.uri;
    EXPECT_EQ(parsed->tls, c.tls) << c.uri;
  }
}

TEST(BrokerUriTest, RefusesMalformedAddresses) {
  const std::pair<std::string, std::string> cases[] = {
      {"localhost:1883", "no scheme"},
      {"bogus://127.0.0.1:1", "unsupported scheme"},
      {"tcp://", "no host"},
      {"tcp://:1883", "no host"},
      {"tcp://host:", "empty port"},
      {"tcp://host:0", "invalid port"},
      {"tcp://host:65536", "invalid port"},
      {"tcp://host:12ab", "invalid port"},
      {"tcp://host:1883/x", "unexpected path"},
      {"tcp://[::1:1883", "unclosed bracket"},
  };
  for (const auto& [uri, why] : cases) {
    auto parsed = ParseBrokerUri(uri);
    ASSERT_FALSE(parsed) << uri;
    EXPECT_EQ(parsed.error().Text(), "invalid broker address \"" + uri + "\": " + why);
  }
}

TEST(PublishTopicTest, RefusesTopicsThatWouldCloseTheConnection) {
  // The explicit length 7 keeps the NUL and the x after it; built from the bare literal, the
  // string would end at "pt:j1" and pass the check.
  const std::pair<std::string, std::string> cases[] = {
      {"", "invalid topic: empty"},
      {"pt:j1/mt:rsp/+", "invalid topic: contains a wildcard"},
      {"pt:j1/#", "invalid topic: contains a wildcard"},
      {std::string("pt:j1\0x", 7), "invalid topic: contains NUL"},
      {std::string(65536, 'a'), "invalid topic: longer than 65535 bytes"},
      {"pt:j1/\xff\xfe", "invalid topic: not valid UTF-8"},
  };
  for (const auto& [topic, error] : cases) {
    auto checked = CheckPublishTopic(topic);
    // Cuts the topic so that a failure does not print all 65536 characters of the longest case.
    ASSERT_FALSE(checked) << topic.substr(0, 40);
    EXPECT_EQ(checked.error().Text(), error);
  }
  // The longest topic accepted, one byte shorter than the one refused above.
  EXPECT_TRUE(CheckPublishTopic(std::string(65535, 'a')));
  EXPECT_TRUE(CheckPublishTopic("pt:j1/mt:rsp/rt:app/rn:tester/ad:1"));
}

}  // namespace
}  // namespace kelvo::bus
