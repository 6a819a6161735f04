/*
 * Tests the type-erased value through its equality, its typed access and its type name. A table of
 * pairs covers numbers, texts, records, pointers, containers and JSON, comparing each pair in both
 * orders. The record types below show the two ways to take part: a defaulted operator== for plain
 * members, and DeepEqual for a member held by pointer.
 */
#include "adapter/cache/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace kelvo::adapter::cache {
namespace {

struct Details {
  std::string status;
  std::vector<std::string> operationability;
  bool operator==(const Details&) const = default;
};

// The defaulted comparison reaches into `details` through that type's own operator==, so a
// difference in the nested list is found.
struct Report {
  std::string address;
  Details details;
  bool operator==(const Report&) const = default;
};

// A record that refers to another one: its comparison follows the pointer.
struct Linked {
  std::string name;
  std::shared_ptr<const Details> details;
  friend bool operator==(const Linked& a, const Linked& b) {
    // Comparing the shared pointers with == would compare addresses and tell two equal records
    // apart.
    return a.name == b.name && DeepEqual(a.details, b.details);
  }
};

// Makes a new object on each call, so two results are equal only if the comparison follows the
// pointers.
std::shared_ptr<const Details> Up() { return std::make_shared<const Details>(Details{"UP", {}}); }

TEST(ValueTest, ComparesByTypeAndContent) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Needs the character pointer type: a bare nullptr would be held as std::nullptr_t instead of
  // being turned into an empty text.
  const char* null_text = nullptr;
  struct Case {
    std::string name;
    Value a;
    Value b;
    bool equal;
  };
  // The types must match before the contents are compared: 1 and 1.0 differ, and a JSON text
  // differs from a std::string with the same letters. Inside one type the rule goes deep, so a
  // variant holding int 1 differs from one holding double 1.0, as the alternatives differ.
  const std::vector<Case> cases = {
      {"same number", 21.5, 21.5, true},
      {"other number", 21.5, 21.6, false},
      {"zero and negative zero", 0.0, -0.0, true},
      {"NaN equals nothing", nan, nan, false},
      {"int and double are different kinds", 1, 1.0, false},
      {"int and int64", 1, int64_t{1}, false},
      {"literal and string", "on", std::string("on"), true},
      {"string view and string", std::string_view("on"), std::string("on"), true},
      {"other text", "on", "off", false},
      {"null character pointer is empty text", null_text, "", true},
      {"text and number", "1", 1, false},
      {"empty values", Value(), Value(), true},
      {"empty and zero", Value(), 0, false},
      {"records", Report{"1", {"UP", {"a"}}}, Report{"1", {"UP", {"a"}}}, true},
      {"nested member differs", Report{"1", {"UP", {"a"}}}, Report{"1", {"DOWN", {"a"}}}, false},
      {"nested list differs", Report{"1", {"UP", {"a"}}}, Report{"1", {"UP", {"a", "b"}}}, false},
      {"pointers to equal records", Up(), Up(), true},
      {"pointers to different records", Up(), std::make_shared<const Details>(Details{"DOWN"}),
       false},
      {"null and non-null pointer", std::shared_ptr<const Details>(), Up(), false},
      {"two null pointers", std::shared_ptr<const Details>(), std::shared_ptr<const Details>(),
       true},
      {"record through a reference", Linked{"x", Up()}, Linked{"x", Up()}, true},
      {"lists of pointers", std::vector{Up(), Up()}, std::vector{Up(), Up()}, true},
      {"lists of different length", std::vector{1.0, 2.0}, std::vector{1.0, 2.0, 3.0}, false},
      {"lists in other order", std::vector{1.0, 2.0}, std::vector{2.0, 1.0}, false},
      {"dictionaries", std::map<std::string, double>{{"a", 1}, {"b", 2}},
       std::map<std::string, double>{{"a", 1}, {"b", 2}}, true},
      {"dictionary value differs", std::map<std::string, double>{{"a", 1}},
       std::map<std::string, double>{{"a", 2}}, false},
      {"dictionary key differs", std::map<std::string, double>{{"a", 1}},
       std::map<std::string, double>{{"b", 1}}, false},
      {"dictionaries of pointers",
       std::map<std::string, std::shared_ptr<const Details>>{{"a", Up()}},
       std::map<std::string, std::shared_ptr<const Details>>{{"a", Up()}}, true},
      {"optional", std::optional<double>(1), std::optional<double>(1), true},
      {"optional and none", std::optional<double>(1), std::optional<double>(), false},
      {"variant alternatives", std::variant<int, double>(1), std::variant<int, double>(1.0), false},
      {"json members in any order", nlohmann::json::parse(R"({"a":1,"b":[true,"x"]})"),
       nlohmann::json::parse(R"({"b":[true,"x"],"a":1})"), true},
      {"json member differs", nlohmann::json::parse(R"({"a":1,"b":2})"),
       nlohmann::json::parse(R"({"a":1,"c":2})"), false},
      {"json text and text", nlohmann::json("on"), "on", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // Equality must not depend on the order of the operands, including when only one side is
    // empty.
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

TEST(ValueTest, UnorderedDictionariesCompareByKey) {
  std::unordered_map<std::string, std::shared_ptr<const Details>> a;
  std::unordered_map<std::string, std::shared_ptr<const Details>> b;
  for (int i = 0; i < 50; ++i) a.emplace(std::to_string(i), Up());
  for (int i = 49; i >= 0; --i) b.emplace(std::to_string(i), Up());
  // Reverse insertion and another bucket count can give the maps different iteration orders, so
  // comparing them element by element would not be reliable.
  b.rehash(512);
  EXPECT_TRUE(Value(a) == Value(b));
  // Sizes and keys still match; only the record behind "7" differs, so the lookup by key has to
  // follow the pointer to find it.
  b["7"] = std::make_shared<const Details>(Details{"DOWN"});
  EXPECT_FALSE(Value(a) == Value(b));
}

TEST(ValueTest, GivesBackTheHeldValueOfItsOwnType) {
  const Value number = 21.5;
  ASSERT_NE(number.As<double>(), nullptr);
  EXPECT_EQ(*number.As<double>(), 21.5);
  // As() does not convert: a double asked for as int gives null, not 21.
  EXPECT_EQ(number.As<int>(), nullptr);
  EXPECT_EQ(number.TypeName(), "double");

  const Value text = "heat";
  // A literal is stored as std::string, so that is the type to ask for.
  ASSERT_NE(text.As<std::string>(), nullptr);
  EXPECT_EQ(*text.As<std::string>(), "heat");

  const Value report = Report{"1", {"UP", {}}};
  ASSERT_NE(report.As<Report>(), nullptr);
  EXPECT_EQ(report.As<Report>()->details.status, "UP");
  // Checks only the ending because the type sits in an unnamed namespace, whose printed form is up
  // to the toolchain.
  EXPECT_TRUE(report.TypeName().ends_with("::Report")) << report.TypeName();

  const Value empty;
  EXPECT_TRUE(empty.Empty());
  // An empty value reports the type void, so no request for a held type can match and the result
  // is null.
  EXPECT_EQ(empty.As<double>(), nullptr);
  EXPECT_FALSE(number.Empty());
}

}  // namespace
}  // namespace kelvo::adapter::cache
