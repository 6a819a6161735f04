/*
 * Checks how a list of points becomes a Points snapshot and what that snapshot then answers about
 * mode, setpoint and names. Each decode row builds its points, mostly with Num and Text, runs them
 * through GetPointsResponse::Points() and compares the whole struct, so a member changed by
 * mistake fails as well. PrintTo stands outside the unnamed namespace because GoogleTest finds it
 * by argument-dependent lookup in the namespace of Points.
 */
#include "internal/myuplink/points.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

namespace kelvo::internal::myuplink {

// Readable failures: every member by name.
void PrintTo(const Points& p, std::ostream* os) {
  *os << "{temperature=" << p.temperature << " target=" << p.target_setpoint
      << " eco=" << p.eco_setpoint << " boost=" << p.boost_setpoint
      << " vacation=" << p.vacation_setpoint
      << " current_mode=" << static_cast<int64_t>(p.current_mode)
      << " mode=" << static_cast<int64_t>(p.mode) << " energy=" << p.cumulative_energy
      << " power=" << p.momentary_power << " heater=" << p.heater_enabled
      << " secondary=" << p.secondary_heater_enabled << " requested=" << p.requested_power
      << " serial=\"" << p.serial_number << "\"}";
}

namespace {

// Leaves string_value empty, so Num("506", 1) can show that a number alone does not enable the
// secondary heater.
Point Num(std::string id, double value) {
  Point p;
  p.parameter_id = std::move(id);
  p.value = value;
  return p;
}

// Leaves value at 0; a row that needs both a number and a text sets the second one by hand.
Point Text(std::string id, std::string text) {
  Point p;
  p.parameter_id = std::move(id);
  p.string_value = std::move(text);
  return p;
}

// The name becomes the suffix of the generated test, so it must be unique and hold only letters,
// digits and underscores.
struct DecodeCase {
  std::string name;
  std::vector<Point> points;
  Points want;
};

// The callback must take Points by reference: with a by-value parameter it would change a copy and
// the row would expect all zeros.
Points With(auto&& change) {
  Points p;
  change(p);
  return p;
}

// Rows that expect Points{} prove that nothing was decoded. The near misses cover a longer
// identifier ("5270"), a prefix ("52"), a leading zero and blanks on either side; their values are
// nonzero so that a loose match would show up in the comparison.
const std::vector<DecodeCase> kDecodeCases = {
    {"EmptyListGivesZeros", {}, Points{}},
    {"EveryIdentifier",
     {Num("528", 48.5), Num("527", 60), Num("102", 55), Num("200", 75), Num("300", 20),
      Num("406", 3), Num("500", 4), Num("303", 1234.5), Num("400", 2000), Text("505", "On"),
      Text("506", "On"), Num("517", 3), Text("518", "SN-0042")},
     With([](Points& p) {
       p.temperature = 48.5;
       p.target_setpoint = 60;
       p.eco_setpoint = 55;
       p.boost_setpoint = 75;
       p.vacation_setpoint = 20;
       // Points "406" and "500" carry different numbers, 3 and 4, so swapping the two modes would
       // fail.
       p.current_mode = Mode::kEco;
       p.mode = Mode::kNormal;
       p.cumulative_energy = 1234.5;
       p.momentary_power = 2000;
       p.heater_enabled = true;
       p.secondary_heater_enabled = true;
       p.requested_power = 3;
       p.serial_number = "SN-0042";
     })},
    {"RoundsHalvesAwayFromZero",
     {Num("406", 2.5), Num("500", 10.5), Num("517", -2.5)},
     With([](Points& p) {
       // 2.5 becomes 3 (eco), 10.5 becomes 11 (boost) and -2.5 becomes -3; rounding halves to even
       // would give 2, 10 and -2 instead.
       p.current_mode = Mode::kEco;
       p.mode = Mode::kBoost;
       p.requested_power = -3;
     })},
    {"RoundsBelowHalfTowardsTheNearest",
     {Num("406", 2.4), Num("500", 3.49999), Num("517", -0.4)},
     With([](Points& p) {
       // 2.4 gives 2 and 3.49999 gives 3, while -0.4 gives 0, where rounding down would give -1.
       p.current_mode = Mode::kSleep;
       p.mode = Mode::kEco;
       p.requested_power = 0;
     })},
    {"NumbersBeyondTheIntegerRangeSaturate",
     {Num("500", 1e300), Num("517", -1e300)},
     With([](Points& p) {
       // The largest int64_t has no enumerator, but Mode has int64_t as its fixed underlying type,
       // so it can hold the number and the cast is well defined.
       p.mode = static_cast<Mode>(std::numeric_limits<int64_t>::max());
       p.requested_power = std::numeric_limits<int64_t>::min();
     })},
    {"OnlyExactOnEnables", {Text("505", "on"), Text("506", "ON")}, Points{}},
    {"OnWithTrailingBlankOrAsNumberDoesNotEnable", {Text("505", "On "), Num("506", 1)}, Points{}},
    {"IgnoresIdentifiersThatAreNotExactlyOneOfThirteen",
     {Num("5270", 61), Num("52", 61), Num("0528", 40), Num(" 528", 40), Num("528 ", 40),
      Num("", 40), Num("529", 40), Text("5050", "On")},
     Points{}},
    {"LaterDuplicatesWin",
     {Num("528", 40), Num("528", 45), Text("505", "On"), Text("505", "Off"), Text("518", "A"),
      Text("518", "B")},
     With([](Points& p) {
       // The heater flag is not listed because the later "Off" must undo the earlier "On", which
       // brings it back to false.
       p.temperature = 45;
       p.serial_number = "B";
     })},
    {"TextPointsIgnoreTheNumberAndNumberPointsTheText",
     [] {
       // Each point gets a stray value in the field that must be ignored: 7 beside the serial
       // number's text, "99" beside the temperature's number.
       Point serial = Text("518", "SN-1");
       serial.value = 7;
       Point temperature = Num("528", 41);
       temperature.string_value = "99";
       return std::vector<Point>{serial, temperature};
     }(),
     With([](Points& p) {
       p.serial_number = "SN-1";
       p.temperature = 41;
     })},
    {"ExternalModeWithoutPowerPoint", {Num("500", 8)}, With([](Points& p) {
       // requested_power stays 0 here; the raw mode must still be external, since turning it into
       // off is left to EffectiveMode.
       p.mode = Mode::kExternal;
     })},
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, DecodesTheSnapshot) {
  const DecodeCase& c = GetParam();
  Points got = GetPointsResponse{c.points}.Points();
  EXPECT_EQ(got, c.want);
}

INSTANTIATE_TEST_SUITE_P(Points, DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return info.param.name; });

struct EffectiveCase {
  int64_t mode;
  Power power;
  Mode want;
};

// Only a power of exactly 0 turns normal (4) or external (8) into off, so -1 still reads as
// normal. The other modes pass through whatever the power: eco with 0 stays eco, and the unnamed
// 12 stays 12.
TEST(PointsTest, EffectiveModeShowsNormalOrExternalWithoutPowerAsOff) {
  const std::vector<EffectiveCase> cases = {
      {4, 0, Mode::kOff},      {4, 3, Mode::kNormal},  {8, 0, Mode::kOff},
      {8, 3, Mode::kExternal}, {4, -1, Mode::kNormal}, {8, 1, Mode::kExternal},
      {3, 0, Mode::kEco},      {11, 0, Mode::kBoost},  {10, 0, Mode::kVacation},
      {1, 3, Mode::kOff},      {0, 0, Mode::kTest},    {12, 0, static_cast<Mode>(12)},
  };
  for (const auto& c : cases) {
    Points p;
    p.mode = static_cast<Mode>(c.mode);
    p.requested_power = c.power;
    EXPECT_EQ(p.EffectiveMode(), c.want) << "mode " << c.mode << " power " << c.power;
  }

  // Decoded: external without a power point is off; with power 3 it is external.
  EXPECT_EQ(GetPointsResponse{{Num("500", 8)}}.Points().EffectiveMode(), Mode::kOff);
  GetPointsResponse normal{{Num("500", 4), Num("517", 3)}};
  EXPECT_EQ(normal.Points().EffectiveMode(), Mode::kNormal);
}

// The four setpoints differ, so each result shows which member was used. Only 3, 10 and 11 have a
// setpoint of their own; every other number in the table, 12 and -1 included, must give the target
// of 60.
TEST(PointsTest, SetpointBelongsToTheMode) {
  Points p =
      GetPointsResponse{{Num("102", 55), Num("200", 75), Num("300", 20), Num("527", 60)}}.Points();
  const std::vector<std::pair<int64_t, double>> cases = {
      {3, 55}, {10, 20}, {11, 75}, {0, 60}, {1, 60}, {2, 60},  {4, 60},
      {5, 60}, {6, 60},  {7, 60},  {8, 60}, {9, 60}, {12, 60}, {-1, 60},
  };
  for (const auto& [mode, want] : cases) {
    EXPECT_EQ(p.Setpoint(static_cast<Mode>(mode)), want) << "mode " << mode;
  }
}

TEST(PointsTest, ModeNames) {
  const std::vector<std::pair<int64_t, std::string>> cases = {
      {0, "test"},      {1, "off"},    {2, "sleep"},    {3, "eco"},      {4, "normal"},
      {5, "express"},   {6, "smart"},  {7, "schedule"}, {8, "external"}, {9, "legionella"},
      {10, "vacation"}, {11, "boost"}, {12, "unknown"}, {-1, "unknown"}, {1000, "unknown"},
  };
  for (const auto& [mode, want] : cases) {
    EXPECT_EQ(ModeName(static_cast<Mode>(mode)), want) << "mode " << mode;
  }
  // The empty snapshot is in test mode and reports it by that name.
  EXPECT_EQ(ModeName(GetPointsResponse{}.Points().EffectiveMode()), "test");
}

TEST(PointsTest, RequestListHoldsTheThirteenIdentifiersInOrder) {
  const std::vector<std::string_view> want = {"102", "200", "300", "303", "400", "406", "500",
                                              "505", "506", "517", "518", "527", "528"};
  EXPECT_EQ(std::vector<std::string_view>(kRequestedPoints.begin(), kRequestedPoints.end()), want);
  // Every identifier of the list is decoded into some member.
  for (std::string_view id : kRequestedPoints) {
    // With the number 7 and the text "On", whichever field a point is decoded from leaves its
    // member nonzero, true or nonempty. An identifier that is requested but not decoded would
    // therefore still equal Points{} and fail.
    Point p = Num(std::string(id), 7);
    p.string_value = "On";
    EXPECT_NE(GetPointsResponse{{p}}.Points(), Points{}) << id;
  }
}

}  // namespace
}  // namespace kelvo::internal::myuplink
