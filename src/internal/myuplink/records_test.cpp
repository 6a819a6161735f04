/*
 * Feeds JSON texts to the public Decode functions and compares the resulting records or the exact
 * error texts. The successful bodies mix in unnamed keys, nulls and missing members to pin down
 * the reading rules. Decoded results are checked with ASSERT before they are dereferenced, because
 * a failed Result holds no record to look at.
 */
#include "internal/myuplink/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelvo::internal::myuplink {
namespace {

// The first point carries keys the record does not name (smartHomeCategories, stepValue, zoneId)
// and null limits, the second real limits and choices, and the third nothing but its identifier.
TEST(RecordsTest, DecodesPointsAsMyUplinkSendsThem) {
  const std::string body = R"([
    {"category":"Water heater","parameterId":"528","parameterName":"Water temperature",
     "parameterUnit":"°C","writable":false,"timestamp":"2024-03-01T10:00:00+00:00",
     "value":48,"strVal":"48 °C","smartHomeCategories":[],"minValue":null,"maxValue":null,
     "stepValue":1,"enumValues":[],"scaleValue":"1","zoneId":null},
    {"category":"Water heater","parameterId":"505","parameterName":"Heater","writable":true,
     "value":1.0,"strVal":"On","minValue":0,"maxValue":1.5,
     "enumValues":[{"value":"0","text":"Off","icon":""},{"value":"1","text":"On","icon":"x"}]},
    {"parameterId":"518"}
  ])";

  auto decoded = DecodeGetPointsResponse(body);

  ASSERT_TRUE(decoded) << decoded.error().Text();
  ASSERT_EQ(decoded->points.size(), 3u);
  const Point& temperature = decoded->points[0];
  EXPECT_EQ(temperature.category, "Water heater");
  EXPECT_EQ(temperature.parameter_id, "528");
  EXPECT_EQ(temperature.parameter_name, "Water temperature");
  EXPECT_EQ(temperature.parameter_unit, "°C");
  EXPECT_FALSE(temperature.is_writeable);
  EXPECT_EQ(temperature.timestamp, "2024-03-01T10:00:00+00:00");
  // The body has the integer 48, so this also shows that a whole number is accepted for a
  // floating-point member.
  EXPECT_EQ(temperature.value, 48.0);
  EXPECT_EQ(temperature.string_value, "48 °C");
  // A null limit must stay distinct from a limit of 0, which the heater point below has as its
  // minimum.
  EXPECT_EQ(temperature.min_value, std::nullopt);
  EXPECT_EQ(temperature.max_value, std::nullopt);
  EXPECT_TRUE(temperature.enum_values.empty());
  EXPECT_EQ(temperature.scale_value, "1");

  const Point& heater = decoded->points[1];
  EXPECT_TRUE(heater.is_writeable);
  EXPECT_EQ(heater.min_value, 0.0);
  EXPECT_EQ(heater.max_value, 1.5);
  EXPECT_EQ(heater.enum_values, (std::vector<EnumValue>{{"0", "Off", ""}, {"1", "On", "x"}}));

  // A default Point with just the identifier set is the expected result when all other keys are
  // missing.
  Point bare;
  bare.parameter_id = "518";
  EXPECT_EQ(decoded->points[2], bare);
}

// Covers three levels of nesting (systems, devices, product) and an unnamed "extra" object that
// must be skipped with all its contents.
TEST(RecordsTest, DecodesSystemsWithTheirDevices) {
  const std::string body = R"({"page":1,"itemsPerPage":10,"numItems":1,"extra":{"a":[1]},
    "systems":[{"systemId":"s-1","name":"Home","securityLevel":"admin","hasAlarm":true,
      "country":"Norway","devices":[{"id":"dev-1","connectionState":"Connected",
        "currentFwVersion":"1.2.3","product":{"serialNumber":"SN1","name":"Heater 300"}},
        {"id":"dev-2","connectionState":"Disconnected","product":null}]}]})";

  auto decoded = DecodeGetSystemsResponse(body);

  ASSERT_TRUE(decoded) << decoded.error().Text();
  GetSystemsResponse want;
  want.page_number = 1;
  want.items_per_page = 10;
  want.num_items = 1;
  // The aggregates are filled by position, so reordering the members of System, Device or Product
  // changes what this means. The second device has no firmware version and a null product, which
  // must give an empty string and an empty Product.
  want.systems = {System{"s-1",
                         "Home",
                         "admin",
                         true,
                         "Norway",
                         {Device{"dev-1", "Connected", "1.2.3", Product{"SN1", "Heater 300"}},
                          Device{"dev-2", "Disconnected", "", Product{}}}}};
  EXPECT_EQ(*decoded, want);
}

TEST(RecordsTest, DecodesOneDevice) {
  // The product has a name but no serial number, and "firmware" is a key that Device does not
  // name.
  auto decoded = DecodeDevice(
      R"({"id":"dev-9","connectionState":"connected","product":{"name":"X"},"firmware":{}})");
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->id, "dev-9");
  EXPECT_EQ(decoded->product.name, "X");
  EXPECT_TRUE(decoded->IsConnected());
}

TEST(RecordsTest, DecodeErrorsNameTheFieldAndNeverQuoteTheBody) {
  struct Case {
    std::string body;
    std::string want;
  };
  // The rows go from wrong member types, through wrong elements and a wrong top-level type, to
  // texts that are not JSON. An error in a nested choice names EnumValue.text, the innermost
  // record, and the rows with "secret" in the body show that only a type or a byte position gets
  // out.
  const std::vector<Case> point_cases = {
      {R"([{"parameterId":528}])",
       "json: cannot unmarshal number into field Point.parameterId of type string"},
      {R"([{"value":"48"}])",
       "json: cannot unmarshal string into field Point.value of type float64"},
      {R"([{"writable":"yes"}])",
       "json: cannot unmarshal string into field Point.writable of type bool"},
      {R"([{"minValue":"low"}])",
       "json: cannot unmarshal string into field Point.minValue of type float64"},
      {R"([{"enumValues":{}}])",
       "json: cannot unmarshal object into field Point.enumValues of type []EnumValue"},
      {R"([{"enumValues":[{"text":1}]}])",
       "json: cannot unmarshal number into field EnumValue.text of type string"},
      {R"(["secret-token"])", "json: cannot unmarshal string into Point"},
      {R"({"parameterId":"528"})", "json: cannot unmarshal object into GetPointsResponse"},
      {"", "json: unexpected end of input"},
      {"[", "json: unexpected end of input"},
      {"[secret]", "json: syntax error at byte 2"},
  };
  for (const auto& c : point_cases) {
    auto decoded = DecodeGetPointsResponse(c.body);
    // Stops at a body that decodes after all, since error() is meaningful only on a failed Result.
    ASSERT_FALSE(decoded) << c.body;
    EXPECT_EQ(decoded.error().Text(), c.want) << c.body;
  }

  // 1.5 is not a whole number and 18446744073709551615 is 2^64 - 1, above the int64_t maximum of
  // 2^63 - 1; both must fail and not be rounded or wrapped. The third row puts the mistake three
  // levels down, in a product's name.
  const std::vector<Case> system_cases = {
      {R"({"page":1.5})",
       "json: cannot unmarshal number into field GetSystemsResponse.page of type int64"},
      {R"({"numItems":18446744073709551615})",
       "json: cannot unmarshal number into field GetSystemsResponse.numItems of type int64"},
      {R"({"systems":[{"devices":[{"product":{"name":false}}]}]})",
       "json: cannot unmarshal bool into field Product.name of type string"},
      {R"([])", "json: cannot unmarshal array into GetSystemsResponse"},
  };
  for (const auto& c : system_cases) {
    auto decoded = DecodeGetSystemsResponse(c.body);
    ASSERT_FALSE(decoded) << c.body;
    EXPECT_EQ(decoded.error().Text(), c.want) << c.body;
  }
}

// A body of null counts as a valid, empty answer and not as an error.
TEST(RecordsTest, NullLeavesMembersEmpty) {
  auto points = DecodeGetPointsResponse("null");
  ASSERT_TRUE(points) << points.error().Text();
  EXPECT_TRUE(points->points.empty());

  // The -2 checks that negative integers, which the JSON library stores differently from
  // non-negative ones, are read as well.
  auto systems = DecodeGetSystemsResponse(R"({"page":null,"systems":null,"numItems":-2})");
  ASSERT_TRUE(systems) << systems.error().Text();
  EXPECT_EQ(systems->page_number, 0);
  EXPECT_TRUE(systems->systems.empty());
  EXPECT_EQ(systems->num_items, -2);
}

// Letter case is the only freedom: a trailing blank, an empty state and the similar "Connecting"
// must all count as not connected.
TEST(RecordsTest, DeviceIsConnectedIgnoresLetterCaseOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Connected", true},   {"connected", true}, {"CONNECTED", true},   {"Disconnected", false},
      {"Connected ", false}, {"", false},         {"Connecting", false},
  };
  for (const auto& [state, want] : cases) {
    Device d;
    d.connection_state = state;
    EXPECT_EQ(d.IsConnected(), want) << state;
  }
}

}  // namespace
}  // namespace kelvo::internal::myuplink
