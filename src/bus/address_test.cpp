/*
 * Checks that addresses turn into topics and topics into addresses, using tables of cases run by
 * parameterised tests. Two helpers build the common addresses, and a case that differs in a few
 * fields starts from one of them and changes those. Writing and reading are tested apart, against
 * literal text and field values, so a mistake made alike in both directions still shows. The last
 * test joins the two directions for addresses that survive the trip.
 */
#include "bus/address.h"

#include <gtest/gtest.h>

namespace kelvo::bus {
namespace {

Address Dev(std::string name, std::string addr, std::string service, std::string service_addr) {
  Address a;
  a.payload_type = "j1";
  a.msg_type = "cmd";
  a.resource_type = "dev";
  a.resource_name = std::move(name);
  a.resource_address = std::move(addr);
  a.service_name = std::move(service);
  a.service_address = std::move(service_addr);
  return a;
}

Address Resource(std::string type, std::string msg_type, std::string name, std::string addr) {
  Address a;
  a.payload_type = "j1";
  a.msg_type = std::move(msg_type);
  a.resource_type = std::move(type);
  a.resource_name = std::move(name);
  a.resource_address = std::move(addr);
  return a;
}

// `name` becomes the test's suffix, as in Address/SerializeTest.WritesTopic/Adapter, so it must be
// unique within its table and hold only letters, digits and underscores.
struct SerializeCase {
  std::string name;
  Address address;
  std::string topic;
};

class SerializeTest : public testing::TestWithParam<SerializeCase> {};

TEST_P(SerializeTest, WritesTopic) { EXPECT_EQ(GetParam().address.Serialize(), GetParam().topic); }

std::vector<SerializeCase> SerializeCases() {
  // A device without a service still writes the service keys, giving "sv:/ad:", while an unknown
  // or empty resource type gives no levels at all, not even pt and mt.
  std::vector<SerializeCase> cases = {
      {"Adapter", Resource("ad", "evt", "gateway", "1"), "pt:j1/mt:evt/rt:ad/rn:gateway/ad:1"},
      {"App", Resource("app", "cmd", "skyrelay", "1"), "pt:j1/mt:cmd/rt:app/rn:skyrelay/ad:1"},
      {"Cloud", Resource("cloud", "rsp", "skyrelay", "2"),
       "pt:j1/mt:rsp/rt:cloud/rn:skyrelay/ad:2"},
      {"Device", Dev("kelvo", "1", "water_heater", "7"),
       "pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:7"},
      {"DeviceWithoutService", Dev("kelvo", "1", "", ""),
       "pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:/ad:"},
      {"UnknownResourceType", Resource("thing", "cmd", "kelvo", "1"), ""},
      {"EmptyResourceType", Resource("", "cmd", "kelvo", "1"), ""},
  };

  // Discovery writes only pt, mt and rt, whatever else is set.
  Address discovery = Resource("discovery", "cmd", "ignored", "9");
  discovery.service_name = "ignored";
  cases.push_back({"Discovery", discovery, "pt:j1/mt:cmd/rt:discovery"});

  // A resource address never writes the service levels.
  Address app_with_service = Resource("app", "evt", "kelvo", "1");
  app_with_service.service_name = "water_heater";
  app_with_service.service_address = "1";
  cases.push_back(
      {"ResourceIgnoresService", app_with_service, "pt:j1/mt:evt/rt:app/rn:kelvo/ad:1"});

  // This address would not come back equal if its topic were read again: the empty payload type is
  // written as "j1", and the field would then hold "j1".
  Address no_pt = Resource("ad", "evt", "kelvo", "1");
  no_pt.payload_type = "";
  cases.push_back({"EmptyPayloadTypeIsJ1", no_pt, "pt:j1/mt:evt/rt:ad/rn:kelvo/ad:1"});

  Address compressed = Resource("ad", "evt", "kelvo", "1");
  compressed.payload_type = "j1c1";
  cases.push_back({"CompressedPayloadType", compressed, "pt:j1c1/mt:evt/rt:ad/rn:kelvo/ad:1"});

  Address prefixed = Dev("kelvo", "1", "meter_elec", "1");
  prefixed.global_prefix = "site7";
  cases.push_back(
      {"GlobalPrefix", prefixed, "site7/pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:meter_elec/ad:1"});

  // With no levels to write, the prefix still keeps its separator, so the result is "site7/" and
  // not "site7".
  Address prefixed_unknown = Resource("", "cmd", "kelvo", "1");
  prefixed_unknown.global_prefix = "site7";
  cases.push_back({"GlobalPrefixWithoutLevels", prefixed_unknown, "site7/"});

  // The wildcard replaces the whole level, key included, because MQTT treats + as a wildcard only
  // when it fills a level by itself.
  Address any_msg_type = Dev("kelvo", "1", "water_heater", "1");
  any_msg_type.msg_type = "+";
  cases.push_back(
      {"PlusMsgType", any_msg_type, "pt:j1/+/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:1"});

  // The # sits in the last level, the one place where MQTT allows it in a subscription pattern.
  Address wildcards = Dev("+", "+", "sensor_wattemp", "#");
  cases.push_back({"WildcardValues", wildcards, "pt:j1/mt:cmd/rt:dev/+/+/sv:sensor_wattemp/#"});

  // Only a value that is exactly a wildcard stands alone.
  Address not_wildcard = Resource("ad", "evt", "a+", "#1");
  cases.push_back({"WildcardInsideValue", not_wildcard, "pt:j1/mt:evt/rt:ad/rn:a+/ad:#1"});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Address, SerializeTest, testing::ValuesIn(SerializeCases()),
                         [](const auto& info) { return info.param.name; });

struct ParseCase {
  std::string name;
  std::string topic;
  Address expected;
};

class ParseTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParseTest, ReadsTopic) {
  Result<Address> addr = NewAddressFromString(GetParam().topic);
  ASSERT_TRUE(addr.has_value()) << addr.error().Text();
  EXPECT_EQ(*addr, GetParam().expected);
}

std::vector<ParseCase> ParseCases() {
  // An "ad" level belongs to the resource until an "sv" level has been read. In
  // "rn:kelvo/sv:water_heater/ad:2" the single address therefore lands in service_address and
  // resource_address stays empty. An empty topic is no error and gives an address with empty
  // fields.
  std::vector<ParseCase> cases = {
      {"Empty", "", Address{}},
      {"Device", "pt:j1/mt:cmd/rt:dev/rn:kelvo/ad:1/sv:water_heater/ad:2",
       Dev("kelvo", "1", "water_heater", "2")},
      {"DeviceWithoutResourceAddress", "pt:j1/mt:cmd/rt:dev/rn:kelvo/sv:water_heater/ad:2",
       Dev("kelvo", "", "water_heater", "2")},
      {"Adapter", "pt:j1/mt:evt/rt:ad/rn:gateway/ad:1", Resource("ad", "evt", "gateway", "1")},
  };

  Address discovery;
  discovery.payload_type = "j1";
  discovery.msg_type = "cmd";
  discovery.resource_type = "discovery";
  cases.push_back({"Discovery", "pt:j1/mt:cmd/rt:discovery", discovery});

  Address prefixed;
  prefixed.global_prefix = "site7";
  prefixed.payload_type = "j1";
  cases.push_back({"GlobalPrefix", "site7/pt:j1", prefixed});

  Address prefix_only;
  prefix_only.global_prefix = "site7";
  cases.push_back({"PrefixOnly", "site7", prefix_only});

  // Only the first level can be a prefix; keys and values are not checked.
  Address odd;
  // The first level, "rn:x", has a colon and so is no prefix. The levels with the keys zz, long
  // and the empty key are well formed but dropped, and "mt:" sets an empty value.
  odd.resource_name = "x";
  odd.payload_type = "weird";
  odd.msg_type = "";
  cases.push_back({"AnyOrderUnknownKeysEmptyValues", "rn:x/zz:1/long:2/:3/pt:weird/mt:", odd});

  // No "sv" comes between the two "ad" levels, so the second overwrites resource_address instead
  // of filling service_address.
  Address repeated;
  repeated.payload_type = "j1c1";
  repeated.resource_address = "2";
  cases.push_back({"LaterLevelReplaces", "pt:j1/ad:1/pt:j1c1/ad:2", repeated});

  // A wildcard is a value when it follows a key.
  Address wildcard_values;
  wildcard_values.msg_type = "+";
  wildcard_values.resource_name = "#";
  cases.push_back({"WildcardAsValue", "mt:+/rn:#", wildcard_values});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Address, ParseTest, testing::ValuesIn(ParseCases()),
                         [](const auto& info) { return info.param.name; });

class ParseErrorTest : public testing::TestWithParam<std::string> {};

TEST_P(ParseErrorTest, FailsOnMalformedLevel) {
  Result<Address> addr = NewAddressFromString(GetParam());
  ASSERT_FALSE(addr.has_value());
  EXPECT_EQ(addr.error().Text(), "Incorrectly formatted address");
}

// These cases have no name function, so gtest numbers them from 0 and the bare '+' case ends in
// /6. That case also shows that a pattern written by Serialize with a lone wildcard cannot be read
// back.
INSTANTIATE_TEST_SUITE_P(Address, ParseErrorTest,
                         testing::Values("pt:j1/mtcmd",                  // second level, no ':'
                                         "pt:j1/mt:cmd:x",               // two ':'
                                         "a:b:c/pt:j1",                  // first level, two ':'
                                         "pt:j1//mt:cmd",                // empty level
                                         "pt:j1/mt:cmd/",                // trailing '/'
                                         "/",                            // empty prefix and level
                                         "pt:j1/+/rt:dev",               // bare '+'
                                         "pt:j1/mt:evt/rt:ad/rn:x/#"));  // bare '#'

// Equality after the trip needs a known resource type, a non-empty payload type and no value that
// is a bare wildcard. The address with an empty resource_address works because "ad:" is still
// written before "sv:", which keeps the two addresses apart.
TEST(AddressTest, SerializedAddressReadsBack) {
  Address prefixed = Dev("kelvo", "1", "water_heater", "1");
  prefixed.global_prefix = "site7";
  prefixed.payload_type = "j1c1";
  const Address addresses[] = {
      Dev("kelvo", "1", "water_heater", "1"),    Dev("kelvo", "", "meter_elec", "3"),
      Resource("ad", "evt", "gateway", "1"),     Resource("app", "cmd", "kelvo", "1"),
      Resource("cloud", "rsp", "skyrelay", "1"), prefixed,
  };
  for (const Address& addr : addresses) {
    const std::string topic = addr.Serialize();
    Result<Address> back = NewAddressFromString(topic);
    ASSERT_TRUE(back.has_value()) << topic;
    EXPECT_EQ(*back, addr) << topic;
  }
}

}  // namespace
}  // namespace kelvo::bus
