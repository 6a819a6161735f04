/*
 * Pins the JSON text of the service, inclusion, exclusion, connectivity and ping records, the
 * errors of their decoders, the merging of interfaces and the conversion of service properties.
 * Builder functions supply filled records; the encoding cases compare them with exact text, and
 * the decoding tests send the same records back through the decoders. Tables of named cases drive
 * the parameterized tests. The property tests use values built in memory as well as values parsed
 * from JSON, because nlohmann can hold the same number under different types in the two.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "adapter/records/reports.h"
#include "adapter/records/service.h"
#include "bus/message.h"
#include "storage/json_members.h"
#include "storage/storage.h"

namespace kelvo::adapter::records {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// In and Out differ only in the direction. The version is fixed at "1", so interfaces built here
// can differ only in direction, message type and value type.
Interface In(std::string msg_type, std::string value_type) {
  return Interface{"in", std::move(msg_type), std::move(value_type), "1"};
}
Interface Out(std::string msg_type, std::string value_type) {
  return Interface{"out", std::move(msg_type), std::move(value_type), "1"};
}

// A service whose values exercise the encoder: properties listed out of key order, a float without
// a fraction, and text with characters that are escaped. Alias, tags and prop_set_ref stay unset,
// so that their empty forms appear next to filled members.
Service Sensor() {
  Service s;
  s.name = "sensor_wattemp";
  s.address = "/rt:dev/rn:kelvo/ad:1/sv:sensor_wattemp/ad:1";
  s.enabled = true;
  s.groups = std::vector<std::string>{"ch_0"};
  s.props = Properties{
      {"sup_units", json::array({"C"})}, {"is_virtual", false}, {"max", 21.0}, {"note", "<a&b>"}};
  s.interfaces = std::vector<Interface>{In("cmd.sensor.get_report", "string"),
                                        Out("evt.sensor.report", "float")};
  return s;
}

// An inclusion report with each way of being empty that must stay distinct: `tags` is a list that
// is set but has no elements, written as [], while the property set "set_a" is present without a
// value, written as null. The technical properties are given as z, a and must come out as a, z.
ThingInclusionReport FullReport() {
  ThingInclusionReport r;
  r.address = "1";
  r.groups = std::vector<std::string>{"ch_0"};
  r.services = std::vector<Service>{Sensor()};
  r.product_name = "Heater 200";
  r.product_hash = "kelvo-heater";
  r.product_id = "H200";
  r.manufacturer_id = "maker";
  r.device_id = "dev-1";
  r.hw_version = "1";
  r.sw_version = "2.0";
  r.comm_technology = "cloud";
  r.power_source = "ac";
  r.wake_up_interval = "-1";
  r.security = "tls";
  r.alias = "Boiler";
  r.tags = std::vector<std::string>{};
  r.type = "boiler";
  r.integration_id = "i1";
  r.tech_specific_props = std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}};
  r.prop_sets = std::map<std::string, std::optional<Properties>>{{"set_b", Properties{{"k", 1.5}}},
                                                                 {"set_a", std::nullopt}};
  return r;
}

constexpr char kSensorJson[] =
    R"({"name":"sensor_wattemp","alias":"","address":"/rt:dev/rn:kelvo/ad:1/sv:sensor_wattemp/ad:1",)"
    R"("enabled":true,"groups":["ch_0"],)"
    R"("props":{"is_virtual":false,"max":21,"note":"\u003ca\u0026b\u003e","sup_units":["C"]},)"
    R"("tags":null,"prop_set_ref":"",)"
    R"("interfaces":[{"intf_t":"in","msg_t":"cmd.sensor.get_report","val_t":"string","ver":"1"},)"
    R"({"intf_t":"out","msg_t":"evt.sensor.report","val_t":"float","ver":"1"}]})";

struct EncodeCase {
  const char* name;
  // Holds the outcome of encoding, not the record. The encoder runs while the table is built, and
  // a failure is carried here until the test reports it.
  Result<std::string> json;
  std::string want;
};

class RecordEncodingTest : public ::testing::TestWithParam<EncodeCase> {};

// Compares text and not parsed JSON, so member order, number format and escaping all count.
// Parsing both sides would hide a change in any of them.
TEST_P(RecordEncodingTest, WritesExactBytes) {
  const auto& c = GetParam();
  ASSERT_TRUE(c.json.has_value()) << c.json.error().Text();
  EXPECT_EQ(*c.json, c.want);
}

PingReport PingWithNodes() {
  PingReport r{"3", 12, PingDetails{"FAILED", {ConnectionNode{"a", "t", "v"}}}};
  return r;
}

// The operationability list is set but empty, so it is written as []; the unset list of a default
// report is written as null.
ConnectivityReport FullConnectivity() {
  ConnectivityReport r{
      "1",
      "hash",
      "Boiler",
      "ac",
      "-1",
      "cloud",
      ConnectivityDetails{"UP", std::vector<std::string>{}, "undefined", "indirect"}};
  return r;
}

// The empty cases fix which members survive without a value: unset lists and maps are written as
// null and unset texts as "", but a ping report without nodes drops the "nodes" key altogether.
// The connectivity and ping details are separate structs in memory, yet their members must appear
// at the top level of the report, with no nested object.
INSTANTIATE_TEST_SUITE_P(
    Records, RecordEncodingTest,
    ::testing::Values(
        EncodeCase{"EmptyService", Service{}.SerializeToJson(),
                   R"({"name":"","alias":"","address":"","enabled":false,"groups":null,)"
                   R"("props":null,"tags":null,"prop_set_ref":"","interfaces":null})"},
        EncodeCase{"FilledService", Sensor().SerializeToJson(), kSensorJson},
        EncodeCase{"EmptyInclusionReport", ThingInclusionReport{}.SerializeToJson(),
                   R"({"address":"","groups":null,"services":null,"product_name":"",)"
                   R"("product_hash":"","product_id":"","manufacturer_id":"","device_id":"",)"
                   R"("hw_ver":"","sw_ver":"","comm_tech":"","power_source":"",)"
                   R"("wakeup_interval":"","security":"","alias":"","tags":null,"type":"",)"
                   R"("integr_id":"","tech_specific_props":null,"prop_set":null})"},
        EncodeCase{"FilledInclusionReport", FullReport().SerializeToJson(),
                   std::string(R"({"address":"1","groups":["ch_0"],"services":[)") + kSensorJson +
                       R"(],"product_name":"Heater 200","product_hash":"kelvo-heater",)"
                       R"("product_id":"H200","manufacturer_id":"maker","device_id":"dev-1",)"
                       R"("hw_ver":"1","sw_ver":"2.0","comm_tech":"cloud","power_source":"ac",)"
                       R"("wakeup_interval":"-1","security":"tls","alias":"Boiler","tags":[],)"
                       R"("type":"boiler","integr_id":"i1",)"
                       R"("tech_specific_props":{"a":"2","z":"1"},)"
                       R"("prop_set":{"set_a":null,"set_b":{"k":1.5}}})"},
        EncodeCase{"ExclusionReport", ThingExclusionReport{"7"}.SerializeToJson(),
                   R"({"address":"7"})"},
        EncodeCase{"ConnectivityReportIsFlat", FullConnectivity().SerializeToJson(),
                   R"({"address":"1","hash":"hash","alias":"Boiler","power_source":"ac",)"
                   R"("wakeup_interval":"-1","comm_tech":"cloud","status":"UP",)"
                   R"("operationability":[],"conn_quality":"undefined","conn_type":"indirect"})"},
        EncodeCase{"ConnectivityReportUnset", ConnectivityReport{}.SerializeToJson(),
                   R"({"address":"","hash":"","alias":"","power_source":"",)"
                   R"("wakeup_interval":"","comm_tech":"","status":"",)"
                   R"("operationability":null,"conn_quality":"","conn_type":""})"},
        EncodeCase{"PingReportWithoutNodes",
                   PingReport{"2", 1, PingDetails{"SUCCESS", {}}}.SerializeToJson(),
                   R"({"address":"2","delay":1,"status":"SUCCESS"})"},
        EncodeCase{"PingReportWithNodes", PingWithNodes().SerializeToJson(),
                   R"({"address":"3","delay":12,"status":"FAILED",)"
                   R"("nodes":[{"address":"a","type":"t","value":"v"}]})"}),
    [](const auto& info) { return std::string(info.param.name); });

// nlohmann's own dump writes NaN as null, which would silently change the value. The encoder has
// to refuse it instead.
TEST(RecordEncodingTest, UnwritableFloatInPropertiesIsAnError) {
  Service s;
  s.props = Properties{{"max", std::numeric_limits<double>::quiet_NaN()}};
  auto out = s.SerializeToJson();
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Text(), "json: unsupported value: NaN");
}

TEST(RecordDecodingTest, InclusionReportRoundTripsThroughItsBytes) {
  const ThingInclusionReport want = FullReport();
  auto text = want.SerializeToJson();
  ASSERT_TRUE(text.has_value());
  // json::parse throws on malformed text, so this step also proves that the encoder produced valid
  // JSON.
  auto decoded = DecodeThingInclusionReport(json::parse(*text));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  // Integral floats read back as integers, so compare the bytes, then the
  // members that keep their kind.
  EXPECT_EQ(decoded->SerializeToJson().value(), *text);
  // An empty list must come back as set and empty. Reading [] as unset would turn it into null the
  // next time the report is written.
  EXPECT_EQ(decoded->tags, std::optional<std::vector<std::string>>(std::vector<std::string>{}));
  // The key must survive although its value is null: at() throws if the decoder dropped the entry.
  EXPECT_EQ(decoded->prop_sets->at("set_a"), std::nullopt);
  ASSERT_TRUE(decoded->services.has_value());
  EXPECT_EQ(decoded->services->at(0).interfaces, want.services->at(0).interfaces);
}

// The second service in the list is null. It must decode to an empty service and keep its place,
// so the list has two elements, not one. Unknown keys are skipped at both levels: "extra" in the
// report and "x" in the service.
TEST(RecordDecodingTest, IgnoresUnknownKeysAndLeavesMissingOnesUnset) {
  auto decoded = DecodeThingInclusionReport(json::parse(
      R"({"address":"4","extra":{"deep":[1,2]},"services":[{"name":"meter_elec","x":1},null]})"));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Text();
  EXPECT_EQ(decoded->address, "4");
  EXPECT_EQ(decoded->groups, std::nullopt);
  EXPECT_EQ(decoded->prop_sets, std::nullopt);
  ASSERT_TRUE(decoded->services.has_value());
  ASSERT_EQ(decoded->services->size(), 2u);
  EXPECT_EQ(decoded->services->at(0).name, "meter_elec");
  EXPECT_EQ(decoded->services->at(0).interfaces, std::nullopt);
  EXPECT_EQ(decoded->services->at(1), Service{});
}

struct DecodeErrorCase {
  const char* name;
  const char* json;
  const char* error;
};

class RecordDecodeErrorTest : public ::testing::TestWithParam<DecodeErrorCase> {};

// The whole error text is compared, so it can contain the JSON type and the field but nothing of
// the input. The case with the input "secret" shows it: the error says only that a string was
// found.
TEST_P(RecordDecodeErrorTest, NamesTheFieldWithoutQuotingTheValue) {
  auto decoded = DecodeThingInclusionReport(json::parse(GetParam().json));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().Text(), GetParam().error);
}

// The type in the text tells where decoding stopped: "[]Service" when the member is not a list at
// all, "Service" when one element of the list is wrong. An error deeper down names the innermost
// record, so a numeric "ver" inside services and interfaces is reported as Interface.ver, without
// the path that led to it.
INSTANTIATE_TEST_SUITE_P(
    Errors, RecordDecodeErrorTest,
    ::testing::Values(
        DecodeErrorCase{"NotAnObject", R"("secret")",
                        "json: cannot unmarshal string into ThingInclusionReport"},
        DecodeErrorCase{"AddressNumber", R"({"address":1})",
                        "json: cannot unmarshal number into field ThingInclusionReport.address "
                        "of type string"},
        DecodeErrorCase{"ServicesObject", R"({"services":{}})",
                        "json: cannot unmarshal object into field ThingInclusionReport.services "
                        "of type []Service"},
        DecodeErrorCase{"ServiceElementText", R"({"services":["x"]})",
                        "json: cannot unmarshal string into field ThingInclusionReport.services "
                        "of type Service"},
        DecodeErrorCase{"NestedInterfaceField", R"({"services":[{"interfaces":[{"ver":1}]}]})",
                        "json: cannot unmarshal number into field Interface.ver of type string"},
        DecodeErrorCase{"PropsList", R"({"services":[{"props":[]}]})",
                        "json: cannot unmarshal array into field Service.props of type "
                        "map[string]interface {}"},
        DecodeErrorCase{"PropSetText", R"({"prop_set":{"a":"b"}})",
                        "json: cannot unmarshal string into field ThingInclusionReport.prop_set "
                        "of type map[string]interface {}"}),
    [](const auto& info) { return std::string(info.param.name); });

// Takes reports along the full path of a received message: the record is encoded, wrapped in an
// object message, turned into bytes, parsed again and read into a record. The result must equal
// the starting record.
TEST(RecordDecodingTest, ReportsDecodeFromAReceivedObjectMessage) {
  auto m = bus::NewObjectMessage("evt.network.node_report", "kelvo",
                                 bus::RawJson{FullConnectivity().SerializeToJson().value()});
  auto received = bus::NewMessageFromBytes(m.SerializeToJson().value());
  ASSERT_NE(received.message, nullptr);
  ConnectivityReport got;
  ASSERT_TRUE(received.message->GetObjectValue(got).has_value());
  EXPECT_EQ(got, FullConnectivity());

  PingReport ping;
  // The delay is the text "1". It must not be converted to a number, and the decoder's message
  // must reach the caller of GetObjectValue unchanged.
  auto bad = bus::NewMessageFromBytes(
      bus::NewObjectMessage("evt.ping.report", "kelvo", bus::RawJson{R"({"delay":"1"})"})
          .SerializeToJson()
          .value());
  ASSERT_NE(bad.message, nullptr);
  auto st = bad.message->GetObjectValue(ping);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "json: cannot unmarshal string into field PingReport.delay of type int64");

  // The nodes sit beside the status in the flat JSON and have to return to the details struct for
  // the two reports to compare equal.
  auto with_nodes = DecodePingReport(json::parse(PingWithNodes().SerializeToJson().value()));
  ASSERT_TRUE(with_nodes.has_value());
  EXPECT_EQ(*with_nodes, PingWithNodes());
}

// `declared` is what the service starts with, where std::nullopt means no list at all; `want` is
// the complete list afterwards, in order.
struct EnsureCase {
  const char* name;
  std::optional<std::vector<Interface>> declared;
  std::vector<Interface> added;
  std::vector<Interface> want;
};

class EnsureInterfacesTest : public ::testing::TestWithParam<EnsureCase> {};

// The list must be set after the call even if it was unset before, and the comparison includes
// order: declared interfaces stay in front and new ones follow.
TEST_P(EnsureInterfacesTest, AppendsOnlyWhatIsNotDeclared) {
  Service s;
  s.interfaces = GetParam().declared;
  s.EnsureInterfaces(GetParam().added);
  ASSERT_TRUE(s.interfaces.has_value());
  EXPECT_EQ(*s.interfaces, GetParam().want);
  // A second call with the same interfaces changes nothing.
  s.EnsureInterfaces(GetParam().added);
  EXPECT_EQ(*s.interfaces, GetParam().want);
}

// Two interfaces are the same only if all their members match, so a different value type or
// direction alone is enough to append. Additions are also checked against each other: starting
// from cmd.a and adding evt.b, cmd.c, evt.b gives cmd.a, evt.b, cmd.c, where the second evt.b is
// dropped and the first keeps its position.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnsureInterfacesTest,
    ::testing::Values(
        EnsureCase{"ExactDuplicate",
                   std::vector<Interface>{In("cmd.a", "string")},
                   {In("cmd.a", "string")},
                   {In("cmd.a", "string")}},
        EnsureCase{"DiffersOnlyInValueType",
                   std::vector<Interface>{In("cmd.a", "string")},
                   {In("cmd.a", "null")},
                   {In("cmd.a", "string"), In("cmd.a", "null")}},
        EnsureCase{"DiffersOnlyInDirection",
                   std::vector<Interface>{In("cmd.a", "string")},
                   {Out("cmd.a", "string")},
                   {In("cmd.a", "string"), Out("cmd.a", "string")}},
        EnsureCase{"SameNewOneTwiceInOneCall",
                   std::vector<Interface>{In("cmd.a", "string")},
                   {Out("evt.b", "float"), In("cmd.c", "null"), Out("evt.b", "float")},
                   {In("cmd.a", "string"), Out("evt.b", "float"), In("cmd.c", "null")}},
        EnsureCase{"UnsetList", std::nullopt, {In("cmd.a", "string")}, {In("cmd.a", "string")}}),
    [](const auto& info) { return std::string(info.param.name); });

// A service whose only property "p" holds `value` as built in memory.
Service WithProperty(json value) {
  // The value keeps the type it was built with: 7.0 stays a float here, whereas the JSON text 7
  // would be parsed as an integer.
  Service s;
  s.props = Properties{{"p", std::move(value)}};
  return s;
}
// The same with the property decoded from JSON text, as a received
// description holds it.
Service WithJsonProperty(const std::string& value) {
  // `value` is pasted into the document as it stands, so it must be valid JSON by itself; a text
  // needs its own quotes. Bad input makes the helper throw.
  return DecodeService(json::parse(R"({"props":{"p":)" + value + "}}")).value();
}

// Covers both ways a property can be absent: a service with no properties at all, and one that has
// "p" but not "q". The decoder given to PropertyObject returns success, so a false result can only
// come from the missing property.
TEST(PropertyTest, AbsentPropertiesGiveEmptyResults) {
  for (const Service& s : {Service{}, WithProperty(1)}) {
    EXPECT_EQ(s.PropertyString("q"), "");
    EXPECT_THAT(s.PropertyStrings("q"), IsEmpty());
    EXPECT_EQ(s.PropertyFloat("q"), std::nullopt);
    EXPECT_THAT(s.PropertyFloats("q"), IsEmpty());
    EXPECT_EQ(s.PropertyInteger("q"), std::nullopt);
    EXPECT_THAT(s.PropertyIntegers("q"), IsEmpty());
    EXPECT_FALSE(s.PropertyBool("q"));
    EXPECT_FALSE(s.PropertyObject("q", [](const json&) { return Ok(); }));
  }
}

// The two services hold their numbers differently. Parsing stores 1 and 3 as unsigned integers,
// while the vectors built in memory store 1 as a float and 3 as a signed integer. The list getters
// must not let that difference show.
TEST(PropertyTest, ListsFromJsonMatchListsBuiltInMemory) {
  Service decoded =
      DecodeService(json::parse(R"({"props":{"p":["C","F"],"f":[1,2.5],"i":[3,-4]}})")).value();
  Service built;
  built.props = Properties{{"p", std::vector<std::string>{"C", "F"}},
                           {"f", std::vector<double>{1, 2.5}},
                           {"i", std::vector<int64_t>{3, -4}}};
  for (const Service* s : {&decoded, &built}) {
    EXPECT_THAT(s->PropertyStrings("p"), ElementsAre("C", "F"));
    EXPECT_THAT(s->PropertyFloats("f"), ElementsAre(1.0, 2.5));
    EXPECT_THAT(s->PropertyIntegers("i"), ElementsAre(3, -4));
  }
}

// One property value and what each of the four scalar getters must return for it. std::nullopt
// means that the value does not convert, which differs from a converted 0.
struct ScalarCase {
  const char* name;
  Service service;
  std::string text;
  std::optional<double> floating;
  std::optional<int64_t> integer;
  bool flag;
};

class ScalarPropertyTest : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarPropertyTest, ConvertsLikeAJsonRoundTrip) {
  const auto& c = GetParam();
  EXPECT_EQ(c.service.PropertyString("p"), c.text);
  EXPECT_EQ(c.service.PropertyFloat("p"), c.floating);
  EXPECT_EQ(c.service.PropertyInteger("p"), c.integer);
  EXPECT_EQ(c.service.PropertyBool("p"), c.flag);
}

// What counts for an integer is the value, not how it is held: 7.0 gives 7, but 5.5 gives nothing.
// 18446744073709551615 is above the int64 maximum of 9223372036854775807, so it is available only
// as a float. A null reads as 0 in both number getters, unlike an absent property, which gives no
// number. Nothing is converted across kinds: the text "12" is not a number, and 5 is not true.
INSTANTIATE_TEST_SUITE_P(
    Values, ScalarPropertyTest,
    ::testing::Values(
        ScalarCase{"JsonWholeNumber", WithJsonProperty("5"), "", 5.0, 5, false},
        ScalarCase{"JsonFraction", WithJsonProperty("5.5"), "", 5.5, std::nullopt, false},
        ScalarCase{"JsonNegative", WithJsonProperty("-3"), "", -3.0, -3, false},
        ScalarCase{"TooLargeForInteger", WithJsonProperty("18446744073709551615"), "",
                   18446744073709551615.0, std::nullopt, false},
        ScalarCase{"IntegralFloatInMemory", WithProperty(7.0), "", 7.0, 7, false},
        ScalarCase{"IntegerInMemory", WithProperty(int64_t{-9}), "", -9.0, -9, false},
        ScalarCase{"Null", WithJsonProperty("null"), "", 0.0, 0, false},
        ScalarCase{"Text", WithProperty("12"), "12", std::nullopt, std::nullopt, false},
        ScalarCase{"True", WithProperty(true), "", std::nullopt, std::nullopt, true},
        ScalarCase{"List", WithProperty(json::array({1})), "", std::nullopt, std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PropertyTest, NotANumberIsHeldButNeverConverted) {
  Service s = WithProperty(std::numeric_limits<double>::quiet_NaN());
  ASSERT_TRUE(s.PropertyFloat("p").has_value());
  // NaN never compares equal, even to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(*s.PropertyFloat("p")));
  EXPECT_EQ(s.PropertyInteger("p"), std::nullopt);
  // The decoder would return success, so the failure has to come from PropertyObject itself.
  EXPECT_FALSE(s.PropertyObject("p", [](const json&) { return Ok(); }));
}

// The same JSON value read by the three list getters, with the elements each must return.
struct ListCase {
  const char* name;
  const char* json;
  std::vector<std::string> strings;
  std::vector<double> floats;
  std::vector<int64_t> integers;
};

class ListPropertyTest : public ::testing::TestWithParam<ListCase> {};

TEST_P(ListPropertyTest, ConvertsElementByElement) {
  Service s = WithJsonProperty(GetParam().json);
  EXPECT_EQ(s.PropertyStrings("p"), GetParam().strings);
  EXPECT_EQ(s.PropertyFloats("p"), GetParam().floats);
  EXPECT_EQ(s.PropertyIntegers("p"), GetParam().integers);
}

// Texts keep their positions: [1,"x",2] gives "", "x", "", with an empty text for each number. For
// numbers one bad element empties the list, so [1,2.5] has two floats but no integers, not even
// the 1. A null element counts as "" or 0 and spoils nothing. An empty result therefore does not
// tell a failed conversion from an empty list.
INSTANTIATE_TEST_SUITE_P(Values, ListPropertyTest,
                         ::testing::Values(
                             // The strings keep what converted; numbers fail as a whole.
                             ListCase{"TextAndNumber", R"(["C",1])", {"C", ""}, {}, {}},
                             ListCase{"NumbersAndText", R"([1,"x",2])", {"", "x", ""}, {}, {}},
                             ListCase{"WholeAndFraction", R"([1,2.5])", {"", ""}, {1, 2.5}, {}},
                             ListCase{"NullElement", R"([null,3])", {"", ""}, {0, 3}, {0, 3}},
                             ListCase{"NullList", R"(null)", {}, {}, {}},
                             ListCase{"NotAList", R"("C")", {}, {}, {}},
                             ListCase{"Empty", R"([])", {}, {}, {}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A caller's record decoded through the store's reading rules.
struct Range : storage::JsonModel {
  // The starting value -1 appears in none of the inputs, so a member that was not written can be
  // recognized.
  double min = -1;
  double max = -1;
  void WriteJson(JsonWriter&) const override {}
  Status ReadJson(const json& j) override {
    storage::MemberReader r(j, "Range");
    r.Read("min", min).Read("max", max);
    // The reads are chained and give no result of their own; a member of the wrong type is
    // reported through the status returned here.
    return r.Finish();
  }
};

// Reading into a record has three outcomes: a matching object fills it, a member of the wrong type
// gives false, and a null property gives true and leaves the record as it was. The last differs
// from an absent property, for which PropertyObject returns false.
TEST(PropertyTest, ObjectsDecodeIntoTheCallersRecord) {
  Service s =
      DecodeService(json::parse(R"({"props":{"range":{"min":10,"max":85.5},"bad":{"min":"x"},)"
                                R"("none":null}})"))
          .value();
  Range range;
  EXPECT_TRUE(s.PropertyObject("range", range));
  // The JSON holds 10 as an integer and 85.5 as a float; both must arrive in double members.
  EXPECT_EQ(range.min, 10);
  EXPECT_EQ(range.max, 85.5);

  Range bad;
  EXPECT_FALSE(s.PropertyObject("bad", bad));

  Range untouched;
  EXPECT_TRUE(s.PropertyObject("none", untouched));
  // Still the initial -1: success alone does not mean that the record was filled.
  EXPECT_EQ(untouched.min, -1);

  // A decoder that throws counts as a failure, not a crash.
  EXPECT_FALSE(s.PropertyObject("range", [](const json& j) {
    (void)j.at("missing");
    // Not reached, since at() throws for the missing key first. The statement gives the lambda the
    // return value that a decoder needs.
    return Ok();
  }));
}

}  // namespace
}  // namespace kelvo::adapter::records
