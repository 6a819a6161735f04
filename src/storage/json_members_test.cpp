/*
 * Tests MemberReader and the list and map writers through two sample records. JSON text goes in
 * through ReadJson(), and the tests compare the members afterwards or the exact error text. They
 * cover reading over existing values, null and missing members, wrong types, and the text that
 * WriteJson() gives.
 */
#include "storage/json_members.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::storage {
namespace {

// Reads under its own record name, which is how an error inside it can be told from one in the
// record around it.
class Nested : public JsonModel {
 public:
  std::string value;
  void WriteJson(JsonWriter& w) const override {
    w.BeginObject().Key("value").String(value).EndObject();
  }
  Status ReadJson(const nlohmann::json& j) override {
    MemberReader r(j, "Nested");
    r.Read("value", value);
    return r.Finish();
  }
};

// Has one member for each Read overload. Most start with a value that is neither zero nor empty,
// so a test can tell an untouched member from a cleared one.
class Kinds : public JsonModel {
 public:
  std::string text = "t";
  bool flag = true;
  int64_t big = 7;
  int32_t small = 8;
  double real = 1.5;
  std::vector<std::string> list = {"l"};
  std::optional<std::vector<std::string>> maybe_list = std::vector<std::string>{"m"};
  std::map<std::string, std::string> dict = {{"k", "v"}};
  // Starts without a value, so a read has to create the map and WriteJson() has to write null.
  std::optional<std::map<std::string, std::string>> maybe_dict;
  nlohmann::json any = 1;
  Nested nested;

  // Writes only some of the members: the flag, the numbers and `any` are left out, so the text
  // cannot restore a whole record.
  void WriteJson(JsonWriter& w) const override {
    w.BeginObject();
    w.Key("text").String(text);
    w.Key("list");
    WriteStrings(w, list);
    w.Key("maybe_list");
    WriteStrings(w, maybe_list);
    w.Key("dict");
    WriteStringMap(w, dict);
    w.Key("maybe_dict");
    WriteStringMap(w, maybe_dict);
    w.Key("nested");
    nested.WriteJson(w);
    w.EndObject();
  }

  Status ReadJson(const nlohmann::json& j) override {
    MemberReader r(j, "Kinds");
    // The order of the chain decides which error is reported: for {"text": 1, "flag": 2} it is the
    // one for "text".
    r.Read("text", text)
        .Read("flag", flag)
        .Read("big", big)
        .Read("small", small)
        .Read("real", real)
        .Read("list", list)
        .Read("maybe_list", maybe_list)
        .Read("dict", dict)
        .Read("maybe_dict", maybe_dict)
        .Read("any", any)
        .Read("nested", nested);
    return r.Finish();
  }
};

TEST(MemberReaderTest, DecodesInPlace) {
  Kinds k;
  // Set beforehand so that the empty object read for "nested" can be seen to leave it alone.
  k.nested.value = "n";
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so a detour through floating point
  // would show. The 2 for "real" checks that an integer is accepted there, and "unknown" that a
  // key nobody reads does no harm.
  ASSERT_TRUE(k.ReadJson(nlohmann::json::parse(R"({
    "text": "new", "flag": false, "big": 9007199254740993, "small": -5, "real": 2,
    "list": ["a", "b"], "maybe_list": [], "dict": {"z": "1"}, "maybe_dict": {"a": "b"},
    "any": {"x": [null]}, "nested": {}, "unknown": [1, {"y": 2}]})")));
  EXPECT_EQ(k.text, "new");
  EXPECT_FALSE(k.flag);
  EXPECT_EQ(k.big, 9007199254740993);
  EXPECT_EQ(k.small, -5);
  EXPECT_EQ(k.real, 2.0);
  EXPECT_EQ(k.list, (std::vector<std::string>{"a", "b"}));
  // The optional must hold an empty list here; one without a value would not compare equal.
  EXPECT_EQ(k.maybe_list, std::vector<std::string>{});
  EXPECT_EQ(k.dict, (std::map<std::string, std::string>{{"k", "v"}, {"z", "1"}}))
      << "maps keep their entries";
  EXPECT_EQ(k.maybe_dict, (std::map<std::string, std::string>{{"a", "b"}}));
  EXPECT_EQ(k.any, nlohmann::json::parse(R"({"x": [null]})"));
  EXPECT_EQ(k.nested.value, "n") << "a nested record decodes in place";
}

TEST(MemberReaderTest, NullAndMissingMembers) {
  Kinds k;
  // Every key but "maybe_dict" is present with null. The single values must keep their defaults,
  // while the list, the optional list and the map must lose theirs.
  ASSERT_TRUE(k.ReadJson(nlohmann::json::parse(R"({
    "text": null, "flag": null, "big": null, "small": null, "real": null, "nested": null,
    "list": null, "maybe_list": null, "dict": null, "any": null})")));
  EXPECT_EQ(k.text, "t");
  EXPECT_TRUE(k.flag);
  EXPECT_EQ(k.big, 7);
  EXPECT_EQ(k.small, 8);
  EXPECT_EQ(k.real, 1.5);
  EXPECT_TRUE(k.list.empty());
  EXPECT_FALSE(k.maybe_list.has_value());
  EXPECT_TRUE(k.dict.empty());
  // For a raw JSON member null is a value like others, so it replaces the 1.
  EXPECT_TRUE(k.any.is_null());

  // A null document and an empty object both succeed and change nothing.
  Kinds untouched;
  ASSERT_TRUE(untouched.ReadJson(nlohmann::json(nullptr)));
  ASSERT_TRUE(untouched.ReadJson(nlohmann::json::object()));
  EXPECT_EQ(untouched.text, "t");
  EXPECT_EQ(untouched.list, std::vector<std::string>{"l"});
}

TEST(MemberReaderTest, WrongTypesFailWithoutQuotingValues) {
  struct Case {
    const char* json;
    const char* error;
  };
  // "secret" stands in the input so that a message quoting the value would fail the exact
  // comparison. 18446744073709551615 is the largest unsigned 64-bit number, and 2147483648 is one
  // above the int32_t maximum.
  for (const Case& c : std::vector<Case>{
           {R"([])", "json: cannot unmarshal array into Kinds"},
           {R"("secret")", "json: cannot unmarshal string into Kinds"},
           {R"({"text": 12})",
            "json: cannot unmarshal number into field Kinds.text of type string"},
           {R"({"flag": "secret"})",
            "json: cannot unmarshal string into field Kinds.flag of type bool"},
           {R"({"big": 1.5})", "json: cannot unmarshal number into field Kinds.big of type int64"},
           {R"({"big": 18446744073709551615})",
            "json: cannot unmarshal number into field Kinds.big of type int64"},
           {R"({"small": 2147483648})",
            "json: cannot unmarshal number into field Kinds.small of type int"},
           {R"({"real": true})",
            "json: cannot unmarshal bool into field Kinds.real of type float64"},
           {R"({"list": "secret"})",
            "json: cannot unmarshal string into field Kinds.list of type []string"},
           {R"({"list": ["a", 1]})",
            "json: cannot unmarshal number into field Kinds.list of type string"},
           {R"({"maybe_list": {}})",
            "json: cannot unmarshal object into field Kinds.maybe_list of type []string"},
           {R"({"dict": ["secret"]})",
            "json: cannot unmarshal array into field Kinds.dict of type map[string]string"},
           {R"({"maybe_dict": {"a": false}})",
            "json: cannot unmarshal bool into field Kinds.maybe_dict of type string"},
           {R"({"nested": {"value": 1}})",
            "json: cannot unmarshal number into field Nested.value of type string"},
           {R"({"text": 1, "flag": 2})",
            "json: cannot unmarshal number into field Kinds.text of type string"},
       }) {
    // A fresh record for each case keeps one case's changes from showing in the next.
    Kinds k;
    Status st = k.ReadJson(nlohmann::json::parse(c.json));
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().Text(), c.error) << c.json;
    // Matters most for ["a", 1], where the first element is valid: the list must not be cleared
    // before the second is checked.
    EXPECT_EQ(k.list, std::vector<std::string>{"l"}) << c.json;
    // After {"a": false} the map must still have no value, not an empty map.
    EXPECT_EQ(k.maybe_dict, std::nullopt) << c.json;
  }
}

TEST(MemberReaderTest, WritersOfListsAndMaps) {
  Kinds k;
  // Given out of order to show that the keys come out sorted.
  k.dict = {{"b", "2"}, {"a", "1"}};
  JsonWriter w;
  k.WriteJson(w);
  auto text = w.Finish();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"text":"t","list":["l"],"maybe_list":["m"],"dict":{"a":"1","b":"2"},)"
                   R"("maybe_dict":null,"nested":{"value":""}})");
}

}  // namespace
}  // namespace kelvo::storage
