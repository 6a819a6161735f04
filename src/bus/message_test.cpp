/*
 * Exercises the message envelope from both ends: building and writing it as JSON, reading bytes
 * back, and fetching values, properties and the creation time from the result. Two local helpers
 * carry much of it: one makes a message with a known identity, the other spells the exact JSON
 * text expected for it, and that same text later serves as input for the reading tests. Bigger
 * groups of inputs are tables of named cases run by one parameterized body. Reading outcomes fall
 * into three groups, and the tests keep them apart: a message alone, a message together with an
 * error, and an error without a message. The tests share no mutable state, so they can run in any
 * order.
 */
#include "bus/message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>

namespace kelvo::bus {
namespace {

using namespace std::chrono_literals;

// JSON has no spelling for NaN or the infinities, so these two stand for doubles that a message
// can hold but not write.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The offset is deliberately not UTC, and the text is compared as a string: the writer has to pass
// the creation time through as it stands instead of normalizing it to 11:45:01.123Z.
constexpr std::string_view kCtime = "2023-04-05T13:45:01.123+02:00";

// A message with fixed identity, so that its JSON text is predictable.
VexaMessage Fixed(std::string value_type, Value value) {
  // Members not assigned here keep their defaults, and the expected texts depend on that: the
  // correlation ID is written as an empty string, tags and props as null, while storage, response
  // topic, source and topic do not appear. Giving another member a value here means changing
  // Envelope to match.
  VexaMessage m;
  m.type = "evt.test.report";
  m.service = "svc";
  m.value_type = std::move(value_type);
  m.value = std::move(value);
  m.version = "1";
  m.creation_time = std::string(kCtime);
  m.uid = "u1";
  return m;
}

// The JSON text of Fixed(kind, ...) whose "val" is written as `val`.
std::string Envelope(std::string_view kind, std::string_view val) {
  // Both arguments are pasted in without escaping, so `val` must already be JSON text, quotes
  // included: R"("eco")" for a string, 21 for a number. The member order is the one the serializer
  // uses, because the results are compared as whole strings.
  return std::string(R"({"type":"evt.test.report","serv":"svc","val_t":")") + std::string(kind) +
         R"(","val":)" + std::string(val) +
         R"(,"tags":null,"props":null,"ver":"1","corid":"","ctime":")" + std::string(kCtime) +
         R"(","uid":"u1"})";
}

// Making messages

// xxxxxxxx-xxxx-4xxx-Nxxx-xxxxxxxxxxxx, lower-case hex, N one of 8, 9, a, b.
bool IsUuidV4(std::string_view uid) {
  // Checking the length first keeps the fixed indexes 14 and 19 below in range. 36 is 32 hex
  // digits plus 4 hyphens.
  if (uid.size() != 36) return false;
  for (size_t i = 0; i < uid.size(); ++i) {
    const char c = uid[i];
    // Groups of 8, 4, 4, 4 and 12 digits put the hyphens at 8, 8+1+4 = 13, 13+1+4 = 18 and 18+1+4
    // = 23. Upper-case hex digits fail the other branch.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 is the first digit of the third group, which holds the version, and index 19 the
  // first of the fourth, whose top two bits are the variant 10. That leaves binary 1000 to 1011,
  // which is 8, 9, a or b.
  return uid[14] == '4' && std::string_view("89ab").find(uid[19]) != std::string_view::npos;
}

TEST(NewMessageTest, FillsDefaults) {
  // Taken before the message is made, so that its creation time can be bracketed between this
  // reading and a later one.
  const auto before = std::chrono::system_clock::now();
  VexaMessage m = NewMessage("evt.state.report", "water_heater", "null", std::monostate{});

  EXPECT_EQ(m.version, "1");
  EXPECT_EQ(m.correlation_id, "");
  EXPECT_FALSE(m.tags.has_value());
  EXPECT_FALSE(m.properties.has_value());
  EXPECT_FALSE(m.storage.has_value());
  EXPECT_TRUE(IsUuidV4(m.uid)) << m.uid;
  // A second message made with other arguments must get its own UID; a constant or cached one
  // would pass the format check above but fail here.
  EXPECT_NE(NewMessage("a", "b", "null", {}).uid, m.uid);

  const TimePoint created = m.GetCreationTime();
  // ParseTime gives the zero time for text it cannot read, so this separates an unreadable
  // creation time from one that is merely out of bounds below.
  EXPECT_FALSE(IsZero(created)) << m.creation_time;
  // The text keeps milliseconds only.
  EXPECT_GE(created, std::chrono::time_point_cast<std::chrono::milliseconds>(before) - 1ms);
  // The extra millisecond leaves room for a text that was rounded up to the next millisecond.
  EXPECT_LE(created, std::chrono::system_clock::now() + 1ms);

  Result<std::string> json = m.SerializeToJson();
  ASSERT_TRUE(json.has_value()) << json.error().Text();
  // Creation time and UID differ from run to run, so they are spliced in from the message itself.
  // The rest is literal, which also proves that storage, resp_to, src and topic are left out when
  // they are not set.
  EXPECT_EQ(*json, R"({"type":"evt.state.report","serv":"water_heater","val_t":"null","val":null,)"
                   R"("tags":null,"props":null,"ver":"1","corid":"","ctime":")" +
                       m.creation_time + R"(","uid":")" + m.uid + R"("})");
}

// A reply points back to its request through the correlation ID, which takes the request's UID,
// while the reply still gets a fresh UID of its own. Mixing up the two would break the matching of
// replies to requests.
TEST(NewMessageTest, AnswersRequestAndKeepsPropsAndTags) {
  VexaMessage request = NewNullMessage("cmd.mode.get_report", "water_heater");
  VexaMessage reply = NewStringMessage("evt.mode.report", "water_heater", "eco",
                                       Props{{"unit", "C"}}, Tags{"t1"}, &request);
  EXPECT_EQ(reply.correlation_id, request.uid);
  EXPECT_NE(reply.uid, request.uid);
  // The extra parentheses are needed because the preprocessor splits macro arguments at commas
  // that stand inside braces; without them EXPECT_EQ would see three arguments.
  EXPECT_EQ(reply.properties, (Props{{"unit", "C"}}));
  EXPECT_EQ(reply.tags, (Tags{"t1"}));
}

TEST(NewMessageTest, TypedConstructorsSetKind) {
  struct Case {
    VexaMessage message;
    std::string kind;
    Value value;
  };
  // The expected values are compared as variants, so the held alternative has to match as well as
  // the content: an integer 1 in place of a double would not be equal. The kind is checked
  // separately because it is a free string that the variant does not control.
  const Case cases[] = {
      {NewStringMessage("t", "s", "x"), "string", std::string("x")},
      {NewFloatMessage("t", "s", 1.5), "float", 1.5},
      {NewFloatMapMessage("t", "s", FloatMap{{"a", 1}}), "float_map", FloatMap{{"a", 1}}},
      {NewObjectMessage("t", "s", RawJson{"{}"}), "object", RawJson{"{}"}},
      {NewNullMessage("t", "s"), "null", std::monostate{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.message.value_type, c.kind);
    EXPECT_EQ(c.message.value, c.value) << c.kind;
    EXPECT_EQ(c.message.version, "1");
  }
}

TEST(NewMessageTest, BuildersChain) {
  VexaMessage m = Fixed("null", {});
  // The starting message has neither properties nor tags, so the first WithProperty and WithTag
  // calls must create the containers. Each builder returns a reference to the same message, so the
  // chain changes `m` itself and not a copy. Setting "b" twice keeps the later value, "3".
  m.WithProperty("b", "2")
      .WithProperty("a", "1")
      .WithProperty("b", "3")
      .WithTag("x")
      .WithTag("y")
      .WithStorageStrategy("aggregate", "wh")
      .SetValue(2.5, "float");
  EXPECT_EQ(m.properties, (Props{{"a", "1"}, {"b", "3"}}));
  EXPECT_EQ(m.tags, (Tags{"x", "y"}));
  EXPECT_EQ(m.storage, (Storage{"aggregate", "wh"}));
  EXPECT_EQ(m.value_type, "float");
  EXPECT_EQ(m.value, Value(2.5));
}

// Writing

struct WriteCase {
  std::string name;
  std::string kind;
  Value value;
  std::string val;  // expected JSON text of "val"
};
// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// its type. Failures then show the case name instead of a dump of the object's bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

// Empty on purpose: the fixture class only ties the parameter type to the test body and to the
// suite instantiated below.
class WriteValueTest : public testing::TestWithParam<WriteCase> {};

TEST_P(WriteValueTest, WritesVal) {
  const WriteCase& c = GetParam();
  Result<std::string> json = Fixed(c.kind, c.value).SerializeToJson();
  ASSERT_TRUE(json.has_value()) << json.error().Text();
  // Comparing the whole envelope, not just the value, also catches a value that spills into the
  // members around it, for example through a missing comma or an unescaped quote.
  EXPECT_EQ(*json, Envelope(c.kind, c.val));
}

INSTANTIATE_TEST_SUITE_P(
    Message, WriteValueTest,
    testing::Values(
        WriteCase{"Absent", "null", std::monostate{}, "null"},
        WriteCase{"String", "string", std::string("a<b>&\"c\"\n"),
                  R"("a\u003cb\u003e\u0026\"c\"\n")"},
        WriteCase{"Int", "int", int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
        WriteCase{"IntegralFloat", "float", 21.0, "21"}, WriteCase{"Float", "float", 0.1, "0.1"},
        WriteCase{"TinyFloat", "float", 1e-7, "1e-7"},
        WriteCase{"HugeFloat", "float", 1e21, "1e+21"}, WriteCase{"Bool", "bool", false, "false"},
        WriteCase{"StrArray", "str_array", StrArray{"a", "<"}, R"(["a","\u003c"])"},
        WriteCase{"EmptyArray", "int_array", IntArray{}, "[]"},
        WriteCase{"IntArray", "int_array", IntArray{1, -2}, "[1,-2]"},
        WriteCase{"FloatArray", "float_array", FloatArray{1.5, 3}, "[1.5,3]"},
        WriteCase{"BoolArray", "bool_array", BoolArray{true, false}, "[true,false]"},
        WriteCase{"StrMapSorted", "str_map", StrMap{{"b", "2"}, {"a", "1"}, {"B", "0"}},
                  R"({"B":"0","a":"1","b":"2"})"},
        WriteCase{"IntMap", "int_map", IntMap{{"x", 7}}, R"({"x":7})"},
        WriteCase{"FloatMap", "float_map", FloatMap{{"wh", 12.5}, {"w", 0}},
                  R"({"w":0,"wh":12.5})"},
        WriteCase{"BoolMap", "bool_map", BoolMap{{"on", true}}, R"({"on":true})"},
        WriteCase{"EmptyMap", "str_map", StrMap{}, "{}"},
        WriteCase{"RawJsonUnchanged", "object", RawJson{R"({ "z" : [1, 2.50], "a":null })"},
                  R"({ "z" : [1, 2.50], "a":null })"}),
    [](const auto& info) { return info.param.name; });

TEST(WriteTest, WritesEveryFieldInOrder) {
  VexaMessage m = Fixed("string", std::string("v"));
  m.tags = Tags{"t1", "t2"};
  m.properties = Props{{"unit", "C"}, {"a&b", "x"}};
  m.storage = Storage{"aggregate", "wh"};
  m.correlation_id = "c1";
  m.response_to_topic = "pt:j1/mt:rsp/rt:app/rn:x/ad:1";
  m.source = "kelvo";
  m.topic = "tp";
  Result<std::string> json = m.SerializeToJson();
  ASSERT_TRUE(json.has_value()) << json.error().Text();
  // This literal pins the member order, including the optional members: storage sits between props
  // and ver, resp_to and src follow corid, and topic comes last.
  EXPECT_EQ(*json, R"({"type":"evt.test.report","serv":"svc","val_t":"string","val":"v",)"
                   R"("tags":["t1","t2"],"props":{"a\u0026b":"x","unit":"C"},)"
                   R"("storage":{"strategy":"aggregate","sub_value":"wh"},"ver":"1","corid":"c1",)"
                   R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:x/ad:1","src":"kelvo",)"
                   R"("ctime":"2023-04-05T13:45:01.123+02:00","uid":"u1","topic":"tp"})");
}

// An empty member is dropped on its own, yet a storage that is present with both members empty is
// still written, as {}. It thereby differs from an absent storage, for which the key itself is
// missing.
TEST(WriteTest, StorageOmitsEmptyMembers) {
  const std::pair<Storage, std::string> cases[] = {
      {Storage{"split", ""}, R"("storage":{"strategy":"split"})"},
      {Storage{"", "wh"}, R"("storage":{"sub_value":"wh"})"},
      {Storage{}, R"("storage":{})"},
  };
  for (const auto& [storage, expected] : cases) {
    VexaMessage m = Fixed("null", {});
    m.storage = storage;
    Result<std::string> json = m.SerializeToJson();
    ASSERT_TRUE(json.has_value());
    // The neighbouring members are part of the searched text, so a stray comma, a wrong position
    // or an additional storage member makes the search fail.
    EXPECT_NE(json->find(R"("props":null,)" + expected + R"(,"ver":"1")"), std::string::npos)
        << *json;
  }
}

// An optional that holds an empty container is written as [] or {}, and one that holds nothing as
// null. Collapsing the two would lose the difference between "none given" and "given but empty".
TEST(WriteTest, EmptyPropsAndTagsAreNotNull) {
  VexaMessage m = Fixed("null", {});
  m.tags = Tags{};
  m.properties = Props{};
  Result<std::string> json = m.SerializeToJson();
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find(R"("tags":[],"props":{},)"), std::string::npos) << *json;
}

TEST(WriteTest, ObjectWithoutValueWritesValueObj) {
  // With neither a value nor raw text, an object message still has to be valid JSON, so null is
  // written for the value.
  VexaMessage m = Fixed("object", {});
  EXPECT_EQ(m.SerializeToJson().value(), Envelope("object", "null"));

  // The raw text goes out with its inner spaces untouched, as it would for a received message that
  // is passed on.
  m.value_obj = R"([1, {"a" : "b"}])";
  EXPECT_EQ(m.SerializeToJson().value(), Envelope("object", R"([1, {"a" : "b"}])"));

  // A held value wins over value_obj; other kinds never write value_obj.
  m.value = RawJson{"{}"};
  EXPECT_EQ(m.SerializeToJson().value(), Envelope("object", "{}"));
  VexaMessage str = Fixed("string", {});
  // The raw text is tied to the "object" kind. Here it is ignored and the absent value is written
  // as null.
  str.value_obj = "[1]";
  EXPECT_EQ(str.SerializeToJson().value(), Envelope("string", "null"));
}

TEST(WriteTest, FailsForValuesThatAreNotJson) {
  // Raw text is pasted into the envelope, so it has to be checked as JSON first; otherwise an
  // empty, cut-off or unquoted object would yield an envelope that no receiver could parse. One
  // bad number inside an array or map is likewise enough to fail the whole message.
  VexaMessage bad_obj = Fixed("object", {});
  bad_obj.value_obj = "{unquoted: 1}";
  const VexaMessage cases[] = {
      Fixed("float", kNaN),
      Fixed("float", kInf),
      Fixed("float", -kInf),
      Fixed("float_array", FloatArray{1, kNaN}),
      Fixed("float_map", FloatMap{{"a", 1}, {"b", kInf}}),
      Fixed("object", RawJson{""}),
      Fixed("object", RawJson{R"({"a":1)"}),
      bad_obj,
  };
  for (const VexaMessage& m : cases) {
    Result<std::string> json = m.SerializeToJson();
    ASSERT_FALSE(json.has_value()) << *json;
    EXPECT_TRUE(json.error().Text().starts_with("failed to encode message: "))
        << json.error().Text();
  }
}

// Reading

TEST(ReadTest, ReadsStringMembers) {
  // The members arrive in another order than the writer uses, with an unknown one at the end, so
  // reading must go by name and skip what it does not know. The version "2" is kept as received
  // instead of being replaced by the "1" given to new messages.
  DecodedMessage d = NewMessageFromBytes(
      R"({"type":"cmd.mode.set","serv":"water_heater","val_t":"string","val":"eco",)"
      R"("uid":"u-1","corid":"c-1","ctime":"2023-04-05T13:45:01.123+02:00",)"
      R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:x/ad:1","src":"hub","topic":"tp","ver":"2",)"
      R"("unknown":{"a":[1]}})");
  ASSERT_NE(d.message, nullptr);
  EXPECT_FALSE(d.error.has_value()) << d.error->Text();
  const VexaMessage& m = *d.message;
  EXPECT_EQ(m.type, "cmd.mode.set");
  EXPECT_EQ(m.service, "water_heater");
  EXPECT_EQ(m.value_type, "string");
  EXPECT_EQ(m.value, Value(std::string("eco")));
  EXPECT_EQ(m.uid, "u-1");
  EXPECT_EQ(m.correlation_id, "c-1");
  EXPECT_EQ(m.creation_time, "2023-04-05T13:45:01.123+02:00");
  EXPECT_EQ(m.response_to_topic, "pt:j1/mt:rsp/rt:app/rn:x/ad:1");
  EXPECT_EQ(m.source, "hub");
  EXPECT_EQ(m.topic, "tp");
  EXPECT_EQ(m.version, "2");
  EXPECT_FALSE(m.tags.has_value());
  EXPECT_FALSE(m.properties.has_value());
  EXPECT_FALSE(m.storage.has_value());
}

// Envelope members that are expected to be strings are lenient: a number, null, array, object or
// boolean in their place leaves the field empty and raises no error. Props, tags and storage are
// stricter and turn the message down, as the reject cases show.
TEST(ReadTest, MembersThatAreNotStringsStayEmpty) {
  DecodedMessage d = NewMessageFromBytes(
      R"({"type":5,"serv":null,"val_t":"null","uid":["u"],"corid":{},"ctime":1,"src":true})");
  ASSERT_NE(d.message, nullptr);
  EXPECT_FALSE(d.error.has_value());
  EXPECT_EQ(d.message->type, "");
  EXPECT_EQ(d.message->service, "");
  EXPECT_EQ(d.message->uid, "");
  EXPECT_EQ(d.message->correlation_id, "");
  EXPECT_EQ(d.message->creation_time, "");
  EXPECT_EQ(d.message->source, "");
  EXPECT_EQ(d.message->version, "");  // no default for a missing "ver"
}

struct ScalarCase {
  std::string name;
  std::string kind;
  std::string val;  // JSON text of "val"; empty: no "val" member
  Value expected;
  // True when an error has to come along with the message; the message itself is expected in
  // either case.
  bool error;
};
void PrintTo(const ScalarCase& c, std::ostream* os) { *os << c.name; }

class ReadScalarTest : public testing::TestWithParam<ScalarCase> {};

TEST_P(ReadScalarTest, ReadsValOrZeroWithError) {
  const ScalarCase& c = GetParam();
  std::string bytes = R"({"type":"evt.x","serv":"s","val_t":")" + c.kind + "\"";
  // With an empty text the member is left out altogether, which is a different input from
  // "val":null; both are covered for strings.
  if (!c.val.empty()) bytes += R"(,"val":)" + c.val;
  bytes += R"(,"uid":"u1"})";
  DecodedMessage d = NewMessageFromBytes(bytes);
  // The message always comes back, also with a bad value.
  ASSERT_NE(d.message, nullptr);
  // The variant comparison also checks which alternative is held: a bad int must leave int64_t 0
  // and a bad string an empty string, not std::monostate. Callers that ignore the error therefore
  // still find the type that the kind promises.
  EXPECT_EQ(d.message->value, c.expected) << bytes;
  EXPECT_EQ(d.message->uid, "u1");
  EXPECT_EQ(d.error.has_value(), c.error) << (d.error ? d.error->Text() : "no error");
}

INSTANTIATE_TEST_SUITE_P(
    Message, ReadScalarTest,
    testing::Values(
        ScalarCase{"String", "string", R"("a\"b\u00e9")", std::string("a\"b\xC3\xA9"), false},
        ScalarCase{"StringFromNumber", "string", "5", std::string(), true},
        ScalarCase{"StringFromNull", "string", "null", std::string(), true},
        ScalarCase{"StringMissing", "string", "", std::string(), true},
        ScalarCase{"Bin", "bin", R"("AAEC/w==")", std::string("AAEC/w=="), false},
        ScalarCase{"BinFromArray", "bin", "[0,1]", std::string(), true},
        ScalarCase{"Int", "int", "-42", int64_t{-42}, false},
        ScalarCase{"IntMax", "int", "9223372036854775807", std::numeric_limits<int64_t>::max(),
                   false},
        ScalarCase{"IntMin", "int", "-9223372036854775808", std::numeric_limits<int64_t>::min(),
                   false},
        ScalarCase{"IntAboveRange", "int", "9223372036854775808", int64_t{0}, true},
        ScalarCase{"IntBeyondUint64", "int", "123456789012345678901234", int64_t{0}, true},
        ScalarCase{"IntFromFraction", "int", "2.5", int64_t{0}, true},
        ScalarCase{"IntFromIntegralFloat", "int", "2.0", int64_t{0}, true},
        ScalarCase{"IntFromExponent", "int", "1e2", int64_t{0}, true},
        ScalarCase{"IntFromString", "int", R"("5")", int64_t{0}, true},
        ScalarCase{"IntMissing", "int", "", int64_t{0}, true},
        ScalarCase{"Float", "float", "-2.5e-3", -0.0025, false},
        ScalarCase{"FloatFromInteger", "float", "21", 21.0, false},
        ScalarCase{"FloatFromHugeInteger", "float", "18446744073709551615", 18446744073709551615.0,
                   false},
        ScalarCase{"FloatFromString", "float", R"("2.5")", 0.0, true},
        ScalarCase{"FloatFromBool", "float", "true", 0.0, true},
        ScalarCase{"FloatMissing", "float", "", 0.0, true},
        ScalarCase{"BoolTrue", "bool", "true", true, false},
        ScalarCase{"BoolFalse", "bool", "false", false, false},
        ScalarCase{"BoolFromString", "bool", R"("true")", false, true},
        ScalarCase{"BoolFromNumber", "bool", "1", false, true},
        // No value is read for these kinds, whatever "val" holds.
        ScalarCase{"Null", "null", R"({"a":1})", std::monostate{}, false},
        ScalarCase{"UnknownKind", "decimal", "5", std::monostate{}, false},
        ScalarCase{"EmptyKind", "", "5", std::monostate{}, false}),
    [](const auto& info) { return info.param.name; });

// The error names a rejected number by its text, 2.5, but a container by its type alone, array, so
// the message stays short however large the received value is. A missing value has a text of its
// own without the expected kind.
TEST(ReadTest, ScalarErrorTexts) {
  DecodedMessage fraction = NewMessageFromBytes(R"({"val_t":"int","val":2.5})");
  ASSERT_TRUE(fraction.error.has_value());
  EXPECT_EQ(fraction.error->Text(), "failed to decode message: val is not a valid int: 2.5");

  DecodedMessage missing = NewMessageFromBytes(R"({"val_t":"bool"})");
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(missing.error->Text(), "failed to decode message: val is missing");

  DecodedMessage array = NewMessageFromBytes(R"({"val_t":"string","val":[[["deep"]]]})");
  ASSERT_TRUE(array.error.has_value());
  EXPECT_EQ(array.error->Text(), "failed to decode message: val is not a valid string: array");
}

struct CollectionCase {
  std::string name;
  std::string kind;
  std::string val;
  Value expected;
};
void PrintTo(const CollectionCase& c, std::ostream* os) { *os << c.name; }

class ReadCollectionTest : public testing::TestWithParam<CollectionCase> {};

TEST_P(ReadCollectionTest, ReadsEveryMember) {
  const CollectionCase& c = GetParam();
  DecodedMessage d = NewMessageFromBytes(Envelope(c.kind, c.val));
  // The error text is evaluated only when the check fails, that is, when no message came back and
  // the error is expected to be set.
  ASSERT_NE(d.message, nullptr) << d.error->Text();
  EXPECT_FALSE(d.error.has_value()) << d.error->Text();
  EXPECT_EQ(d.message->value, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Message, ReadCollectionTest,
    testing::Values(
        // Members that are not strings keep their JSON text exactly.
        CollectionCase{"StrMap", "str_map",
                       R"({"a":"x\u0041","b": 1.50 ,"c":{"d" : [1, 2]},"e":null,"f":true,)"
                       R"("g":123456789012345678901234567890})",
                       StrMap{{"a", "xA"},
                              {"b", "1.50"},
                              {"c", R"({"d" : [1, 2]})"},
                              {"e", "null"},
                              {"f", "true"},
                              {"g", "123456789012345678901234567890"}}},
        CollectionCase{"StrMapEscapedKeyAndDuplicate", "str_map",
                       R"({"k\u0065y":"1","key":"2","o":"3"})", StrMap{{"key", "2"}, {"o", "3"}}},
        CollectionCase{"EmptyStrMap", "str_map", "{ }", StrMap{}},
        CollectionCase{"IntMap", "int_map",
                       R"({"a":1,"b":2.0,"c":"3","d":9223372036854775808,"e":-4,"f":null})",
                       IntMap{{"a", 1}, {"b", 0}, {"c", 0}, {"d", 0}, {"e", -4}, {"f", 0}}},
        CollectionCase{"FloatMap", "float_map", R"({"a":1,"b":2.5,"c":"3","d":null,"e":[1]})",
                       FloatMap{{"a", 1}, {"b", 2.5}, {"c", 0}, {"d", 0}, {"e", 0}}},
        CollectionCase{"BoolMap", "bool_map", R"({"a":true,"b":false,"c":"true","d":1})",
                       BoolMap{{"a", true}, {"b", false}, {"c", false}, {"d", false}}},
        CollectionCase{"StrArray", "str_array", R"([ "a" ,1, {"x" :1},"\"}]" , [] ])",
                       StrArray{"a", "1", R"({"x" :1})", "\"}]", "[]"}},
        CollectionCase{"EmptyStrArray", "str_array", "[]", StrArray{}},
        CollectionCase{"IntArray", "int_array", R"([1,2.5,"3",-7,true])", IntArray{1, 0, 0, -7, 0}},
        CollectionCase{"EmptyIntArray", "int_array", "[]", IntArray{}},
        CollectionCase{"FloatArray", "float_array", R"([1,2.5,"x",-1e-7])",
                       FloatArray{1, 2.5, 0, -1e-7}},
        CollectionCase{"BoolArray", "bool_array", R"([true,false,"true",1,null])",
                       BoolArray{true, false, false, false, false}}),
    [](const auto& info) { return info.param.name; });

struct RejectCase {
  std::string name;
  std::string bytes;
};
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class ReadRejectTest : public testing::TestWithParam<RejectCase> {};

// Here the error comes without a message, unlike a bad scalar, where both are returned. Callers
// therefore have to check the message pointer before using it, whatever the error says.
TEST_P(ReadRejectTest, ReturnsNoMessage) {
  DecodedMessage d = NewMessageFromBytes(GetParam().bytes);
  EXPECT_EQ(d.message, nullptr);
  // Has to be a fatal check, because the next line dereferences the error.
  ASSERT_TRUE(d.error.has_value());
  EXPECT_TRUE(d.error->Text().starts_with("failed to decode message: ")) << d.error->Text();
}

// A collection kind whose value is missing or is not the right container is refused as a whole,
// while a wrong member inside the right container is tolerated. Props differ from str_map in this:
// {"a":1} is refused as props, but read as the text "1" in a str_map.
INSTANTIATE_TEST_SUITE_P(
    Message, ReadRejectTest,
    testing::Values(
        RejectCase{"StrMapFromNumber", R"({"val_t":"str_map","val":5})"},
        RejectCase{"IntMapFromArray", R"({"val_t":"int_map","val":[1]})"},
        RejectCase{"BoolMapFromNull", R"({"val_t":"bool_map","val":null})"},
        RejectCase{"FloatMapMissing", R"({"val_t":"float_map"})"},
        RejectCase{"StrArrayFromObject", R"({"val_t":"str_array","val":{}})"},
        RejectCase{"FloatArrayFromString", R"({"val_t":"float_array","val":"1"})"},
        RejectCase{"PropsNotString", R"({"val_t":"null","props":{"a":1}})"},
        RejectCase{"PropsNullMember", R"({"val_t":"null","props":{"a":null}})"},
        RejectCase{"PropsArray", R"({"val_t":"null","props":["a"]})"},
        RejectCase{"TagsNotStrings", R"({"val_t":"null","tags":["a",1]})"},
        RejectCase{"TagsString", R"({"val_t":"null","tags":"a"})"},
        RejectCase{"StorageString", R"({"val_t":"null","storage":"split"})"},
        RejectCase{"StorageBadStrategy", R"({"val_t":"null","storage":{"strategy":5}})"},
        // Structural problems win over a scalar value error.
        RejectCase{"ScalarErrorAndBadProps", R"({"val_t":"int","val":"x","props":{"a":true}})"}),
    [](const auto& info) { return info.param.name; });

TEST(ReadTest, PropsTagsAndStorage) {
  // An unknown storage member is skipped, and the missing sub_value reads as an empty string.
  DecodedMessage d =
      NewMessageFromBytes(R"({"val_t":"null","props":{"b":"2","a":"1"},"tags":["x","y"],)"
                          R"("storage":{"strategy":"split","other":1}})");
  ASSERT_NE(d.message, nullptr);
  EXPECT_FALSE(d.error.has_value());
  EXPECT_EQ(d.message->properties, (Props{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(d.message->tags, (Tags{"x", "y"}));
  EXPECT_EQ(d.message->storage, (Storage{"split", ""}));

  // An explicit null means the same as a missing member, so a written envelope with null tags and
  // props reads back as absent ones.
  DecodedMessage nulls =
      NewMessageFromBytes(R"({"val_t":"null","props":null,"tags":null,"storage":null})");
  ASSERT_NE(nulls.message, nullptr);
  EXPECT_FALSE(nulls.error.has_value());
  EXPECT_FALSE(nulls.message->properties.has_value());
  EXPECT_FALSE(nulls.message->tags.has_value());
  EXPECT_FALSE(nulls.message->storage.has_value());

  // Empty containers stay present after reading, the counterpart of writing them as {} and []. A
  // null storage member counts as empty, where a number there would refuse the message.
  DecodedMessage empty =
      NewMessageFromBytes(R"({"val_t":"null","props":{},"tags":[],"storage":{"sub_value":null}})");
  ASSERT_NE(empty.message, nullptr);
  EXPECT_EQ(empty.message->properties, Props{});
  EXPECT_EQ(empty.message->tags, Tags{});
  EXPECT_EQ(empty.message->storage, Storage{});
}

// The reader has a quick path for well-formed envelopes of the common kinds
// and a full one for everything else. Whatever the quick one reads must come
// out exactly as the full one reads it; and it must take the envelopes the
// service receives most, or it saves nothing.
struct QuickCase {
  std::string name;
  std::string bytes;
  bool quick;  // the quick reader takes it
};

TEST(ReadTest, QuickReaderAgreesWithTheFullOne) {
  // The flag is checked in both directions. A case marked true fails if the quick reader starts to
  // decline it, and one marked false fails if it begins to accept input that has to go to the full
  // reader, such as ints, float maps, or values that call for an error text. A kind newly
  // supported by the quick reader needs its flag changed here.
  const QuickCase cases[] = {
      {"discovery request",
       R"({"type":"cmd.discovery.request","serv":"system","val_t":"null","val":null,"tags":null,)"
       R"("props":null,"ver":"1","corid":"","ctime":"2026-01-01T00:00:00Z","uid":"u1","src":"x"})",
       true},
      {"mode set", R"({"type":"cmd.mode.set","serv":"water_heater","val_t":"string","val":"eco"})",
       true},
      {"setpoint", R"({"val_t":"str_map","val":{"type":"normal","temp":"55.5","x":7}})", true},
      {"object with everything",
       R"({"val_t":"object","val":{"a": [1, {"b":null}]},"props":{"b":"2","a":"1"},)"
       R"("tags":["t1","t2"],"storage":{"strategy":"split","sub_value":null,"other":1},)"
       R"("resp_to":"pt:j1/mt:rsp/rt:app/rn:x/ad:1","topic":"t"})",
       true},
      {"object given as a string", R"({"val_t":"object","val":"a\"b"})", true},
      {"bool", R"({"val_t":"bool","val":true})", true},
      {"unknown kind keeps no value", R"({"val_t":"weird","val":[1,2]})", true},
      {"escapes in keys and strings",
       R"({"\u0074ype":"evt.\u00e9\ud83d\ude00","val_t":"string","val":"a\nb","props":{"k\"":"v\\"}})",
       true},
      {"repeated member: the last counts", R"({"type":"a","type":"b","val_t":"null"})", true},
      {"repeated member ending as no string", R"({"type":"a","type":5,"val_t":"null"})", true},
      {"members of other types are ignored", R"({"type":1,"serv":[],"uid":{},"val_t":"null"})",
       true},
      {"byte order mark and a NUL after the end",
       std::string("\xEF\xBB\xBF{\"val_t\":\"null\"}\0x", 19), true},
      {"storage and props empty", R"({"val_t":"null","props":{},"tags":[],"storage":{}})", true},
      {"int is left to the full reader", R"({"val_t":"int","val":5})", false},
      {"float map is left to the full reader", R"({"val_t":"float_map","val":{"a":1.5}})", false},
      {"missing val_t", R"({"type":"evt.x","val":5})", false},
      {"val_t not a string", R"({"val_t":7})", false},
      {"string kind with a number", R"({"val_t":"string","val":5})", false},
      {"bool kind with a string", R"({"val_t":"bool","val":"true"})", false},
      {"object kind without val", R"({"val_t":"object"})", false},
      {"str_map from an array", R"({"val_t":"str_map","val":["a"]})", false},
      {"property not a string", R"({"val_t":"null","props":{"a":1}})", false},
      {"tag not a string", R"({"val_t":"null","tags":["a",null]})", false},
      {"storage member not a string", R"({"val_t":"null","storage":{"strategy":5}})", false},
      {"storage not an object", R"({"val_t":"null","storage":"x"})", false},
      {"not an object", R"(["val_t","null"])", false},
      {"not JSON", R"({"val_t":"null",})", false},
      {"not UTF-8", "{\"val_t\":\"string\",\"val\":\"\xC0\xAF\"}", false},
  };
  for (const QuickCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both readers run on the same bytes directly, so a difference shows up even where
    // NewMessageFromBytes would use just one of them.
    const std::optional<DecodedMessage> quick = detail::ReadQuickly(c.bytes);
    const DecodedMessage full = detail::ReadFully(c.bytes);
    ASSERT_EQ(quick.has_value(), c.quick);
    // The public entry point must give the full reader's outcome, error text included, whichever
    // path it took.
    const DecodedMessage used = NewMessageFromBytes(c.bytes);
    EXPECT_EQ(used.error.has_value(), full.error.has_value());
    if (full.error) {
      EXPECT_EQ(used.error->Text(), full.error->Text());
    }
    // For a declined input there is no quick result to compare, and the checks above have already
    // covered the entry point.
    if (!quick) continue;
    // The quick reader has no error texts of its own: what it accepts must be free of errors, and
    // anything else is left to the full reader.
    EXPECT_FALSE(quick->error.has_value()) << quick->error->Text();
    ASSERT_NE(quick->message, nullptr);
    ASSERT_NE(full.message, nullptr);
    EXPECT_FALSE(full.error.has_value()) << full.error->Text();
    // The defaulted comparison covers the whole struct, including the raw object text and the flag
    // that says whether it was a string.
    EXPECT_EQ(*quick->message, *full.message);
    EXPECT_EQ(quick->message->SerializeToJson(), full.message->SerializeToJson());
  }
}

TEST(ReadTest, MissingValueTypeGivesMessageAndError) {
  // A kind that is absent and one that is not a string are treated alike. The other string members
  // are still read, but the value is not, since without a kind there is no way to tell how to
  // interpret the 5.
  for (const char* bytes : {R"({"type":"evt.x","serv":"s","val":5})",
                            R"({"type":"evt.x","serv":"s","val_t":7,"val":5})"}) {
    DecodedMessage d = NewMessageFromBytes(bytes);
    ASSERT_NE(d.message, nullptr) << bytes;
    ASSERT_TRUE(d.error.has_value()) << bytes;
    EXPECT_EQ(d.error->Text(), "failed to decode message: val_t is missing");
    EXPECT_EQ(d.message->type, "evt.x");
    EXPECT_EQ(d.message->service, "s");
    EXPECT_EQ(d.message->value, Value());
  }
  // Missing "type" and "serv" are no error.
  DecodedMessage d = NewMessageFromBytes(R"({"val_t":"null"})");
  ASSERT_NE(d.message, nullptr);
  EXPECT_FALSE(d.error.has_value());
}

TEST(ReadTest, NotAnObjectGivesEmptyMessageAndError) {
  // Input that is not a JSON object gives a blank message plus an error, in contrast to an object
  // with malformed props or collections, which gives no message. Valid JSON of another type, such
  // as null or an array, belongs here too, and so does a complete object followed by more text.
  const char* inputs[] = {"",
                          "garbage",
                          "[1,2]",
                          R"("text")",
                          "{",
                          "null",
                          "{\"val_t\":\"null\"} trailing",
                          "{\"val_t\":\"object\",\"val\":1e400}",      // beyond double range
                          "{\"val_t\":\"string\",\"val\":\"\xFF\"}"};  // not UTF-8
  for (const char* bytes : inputs) {
    DecodedMessage d = NewMessageFromBytes(bytes);
    ASSERT_NE(d.message, nullptr) << bytes;
    ASSERT_TRUE(d.error.has_value()) << bytes;
    EXPECT_TRUE(d.error->Text().starts_with("failed to decode message: ")) << d.error->Text();
    // The last two inputs name a kind before the part that fails, so an empty kind shows that
    // nothing read up to that point leaks into the result.
    EXPECT_EQ(d.message->value_type, "") << bytes;
    EXPECT_EQ(d.message->value, Value()) << bytes;
    EXPECT_EQ(d.message->value_obj, "") << bytes;
  }
}

TEST(ReadTest, SyntaxErrorTextsDoNotQuoteThePayload) {
  // An unterminated token, and a long run of control bytes before bad text.
  const std::string inputs[] = {
      R"({"type":"cmd.auth.set_tokens","val_t":"object","val":{"access_token":"s3cret-token)",
      std::string(200, '\t') + "s3cret-token"};
  for (const std::string& bytes : inputs) {
    DecodedMessage d = NewMessageFromBytes(bytes);
    ASSERT_TRUE(d.error.has_value());
    const std::string text = d.error->Text();
    EXPECT_TRUE(text.starts_with("failed to decode message: parse error at line 1, column "))
        << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    // The bound matters for the second input: echoing its 200 tabs, even one character for each,
    // would already reach the limit.
    EXPECT_LT(text.size(), 200u) << text;
  }
}

// Object messages

struct ObjectCase {
  std::string name;
  std::string bytes;
  std::string value_obj;
};
void PrintTo(const ObjectCase& c, std::ostream* os) { *os << c.name; }

class ReadObjectTest : public testing::TestWithParam<ObjectCase> {};

TEST_P(ReadObjectTest, KeepsRawVal) {
  DecodedMessage d = NewMessageFromBytes(GetParam().bytes);
  ASSERT_NE(d.message, nullptr);
  EXPECT_FALSE(d.error.has_value()) << d.error->Text();
  EXPECT_EQ(d.message->value_obj, GetParam().value_obj);
  // The typed value stays unset for a received object; its raw text is the sole carrier. Code that
  // handles received objects has to go through GetObjectValue or GetRawObjectValue, as the typed
  // getters fail on an unset value.
  EXPECT_EQ(d.message->value, Value());
  EXPECT_FALSE(d.message->value_obj_is_string);
}

INSTANTIATE_TEST_SUITE_P(
    Message, ReadObjectTest,
    testing::Values(
        ObjectCase{"Spacing",
                   "{ \"val_t\" : \"object\" ,\n\t\"val\" :\r\n {\"a\" :  [ 1 ,2 ] } \n}",
                   "{\"a\" :  [ 1 ,2 ] }"},
        ObjectCase{"Number", R"({"val_t":"object","val":-12.50e+3})", "-12.50e+3"},
        ObjectCase{"Null", R"({"val_t":"object","val":null})", "null"},
        // The last "val" wins, as in the DOM.
        ObjectCase{"DuplicateVal", R"({"val_t":"object","val":{"a":1},"val":[2]})", "[2]"},
        ObjectCase{"EscapedKey", R"({"val_t":"object","v\u0061l":[3]})", "[3]"},
        // Nested "val" members and "val" inside texts are not the envelope's.
        ObjectCase{"NestedValIgnored",
                   R"({"type":"\"val\":[0],","x":{"val":[1]},"val_t":"object","val":{"val":2},)"
                   R"("y":[{"val":3}]})",
                   R"({"val":2})"},
        ObjectCase{"ByteOrderMark", "\xEF\xBB\xBF{\"val_t\":\"object\",\"val\":{}}", "{}"}),
    [](const auto& info) { return info.param.name; });

TEST(ObjectTest, StringValKeepsContentWithoutQuotes) {
  DecodedMessage d = NewMessageFromBytes(Envelope("object", R"("a\"b\u00e9\\")"));
  ASSERT_NE(d.message, nullptr);
  EXPECT_FALSE(d.error.has_value());
  // The escapes are still in place; only the outer quotes are gone. The text is therefore not
  // valid JSON by itself, and the flag checked next tells readers to put the quotes back.
  EXPECT_EQ(d.message->GetRawObjectValue(), R"(a\"b\u00e9\\)");
  EXPECT_TRUE(d.message->value_obj_is_string);
  std::string decoded;
  ASSERT_TRUE(d.message->GetObjectValue(decoded).has_value());
  EXPECT_EQ(decoded, "a\"b\xC3\xA9\\");
  EXPECT_EQ(d.message->SerializeToJson().value(), Envelope("object", R"("a\"b\u00e9\\")"));

  // An empty string leaves the raw text empty, just as a value that was not given does. The flag
  // alone separates them when writing: "" here, null for an object message without a value.
  DecodedMessage empty = NewMessageFromBytes(Envelope("object", R"("")"));
  ASSERT_NE(empty.message, nullptr);
  EXPECT_EQ(empty.message->value_obj, "");
  EXPECT_EQ(empty.message->SerializeToJson().value(), Envelope("object", R"("")"));
}

// For the object kind a missing value is an error, while an explicit null is accepted and kept as
// the text null.
TEST(ObjectTest, MissingValGivesMessageAndError) {
  DecodedMessage d = NewMessageFromBytes(R"({"type":"evt.x","val_t":"object"})");
  ASSERT_NE(d.message, nullptr);
  ASSERT_TRUE(d.error.has_value());
  EXPECT_EQ(d.error->Text(), "failed to decode message: val is missing");
  EXPECT_EQ(d.message->type, "evt.x");
  EXPECT_EQ(d.message->value_obj, "");
}

TEST(ObjectTest, ReceivedObjectRoundTripsByteForByte) {
  // The spellings are chosen so that parsing and printing again would change them: 21.50, 1E+2,
  // -0.0, a 30-digit integer, a fraction too fine for a double, \/ and uneven spaces. The plain <
  // and > also show that raw text is not escaped the way string values are.
  const std::string vals[] = {
      R"({ "temp" :21.50,"big":123456789012345678901234567890,"e":1E+2,)"
      R"("s":"\u00e9\u0026<>\/\"}]","n":[ ],"o":{ }, "deep":[[{"a":[-0.0]}]] })",
      R"([ 1 , "two" ,{"three":3} , null,true,false,1.0000000000000000000001 ])",
      R"({"text":"brace } and bracket ] and quote \" and backslash \\"})",
  };
  for (const std::string& val : vals) {
    const std::string bytes = Envelope("object", val);
    DecodedMessage d = NewMessageFromBytes(bytes);
    ASSERT_NE(d.message, nullptr) << d.error->Text();
    EXPECT_FALSE(d.error.has_value());
    EXPECT_EQ(d.message->value_obj, val);
    Result<std::string> json = d.message->SerializeToJson();
    ASSERT_TRUE(json.has_value()) << json.error().Text();
    // Whole envelopes can be compared because Envelope uses the writer's member order; a received
    // envelope with another order would keep its value but not its byte layout.
    EXPECT_EQ(*json, bytes);
  }
}

TEST(ObjectTest, DeeplyNestedValDoesNotExhaustTheStack) {
  // A reader or writer that recursed once per nesting level would need 200000 stack frames here
  // and crash. Reading, the JSON check before writing, and the skipping of an unwanted value all
  // have to work without such recursion.
  constexpr size_t kDepth = 200000;
  const std::string val = std::string(kDepth, '[') + std::string(kDepth, ']');
  DecodedMessage d = NewMessageFromBytes(Envelope("object", val));
  ASSERT_NE(d.message, nullptr);
  EXPECT_EQ(d.message->value_obj.size(), val.size());
  Result<std::string> json = d.message->SerializeToJson();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, Envelope("object", val));

  // Now the nested arrays are a value of the wrong kind, which takes the error path. It must
  // describe the value without descending into it, hence the bare word array.
  DecodedMessage scalar = NewMessageFromBytes(Envelope("string", val));
  ASSERT_NE(scalar.message, nullptr);
  ASSERT_TRUE(scalar.error.has_value());
  EXPECT_EQ(scalar.error->Text(), "failed to decode message: val is not a valid string: array");
}

struct Setpoint {
  std::string type;
  double temp = 0;
};
// nlohmann's get_to finds this function by argument-dependent lookup. at() throws when a key is
// missing, and GetObjectValue catches that and returns it as an error.
void from_json(const nlohmann::json& j, Setpoint& s) {
  j.at("type").get_to(s.type);
  j.at("temp").get_to(s.temp);
}

TEST(ObjectTest, GetObjectValueDecodesIntoRecord) {
  DecodedMessage d = NewMessageFromBytes(Envelope("object", R"({"type":"eco","temp":55.5})"));
  ASSERT_NE(d.message, nullptr);
  Setpoint s;
  ASSERT_TRUE(d.message->GetObjectValue(s).has_value());
  EXPECT_EQ(s.type, "eco");
  EXPECT_EQ(s.temp, 55.5);

  // Without "temp" the decoding fails after "type" has already been assigned. A failed
  // GetObjectValue can thus leave its target partly changed, so the target should not be relied on
  // afterwards.
  DecodedMessage wrong = NewMessageFromBytes(Envelope("object", R"({"type":"eco"})"));
  ASSERT_NE(wrong.message, nullptr);
  EXPECT_FALSE(wrong.message->GetObjectValue(s).has_value());
}

// Typed getters

TEST(GetterTest, SucceedsOnlyForHeldType) {
  using Getter = std::function<bool(const VexaMessage&)>;
  // Position ties the two halves together: the getter in each row is the one that accepts the
  // value in the same row. A new value type needs both in one row.
  const std::vector<std::pair<Value, Getter>> cases = {
      {std::string("x"), [](const VexaMessage& m) { return m.GetStringValue().has_value(); }},
      {int64_t{1}, [](const VexaMessage& m) { return m.GetIntValue().has_value(); }},
      {1.5, [](const VexaMessage& m) { return m.GetFloatValue().has_value(); }},
      {true, [](const VexaMessage& m) { return m.GetBoolValue().has_value(); }},
      {StrArray{"a"}, [](const VexaMessage& m) { return m.GetStrArrayValue().has_value(); }},
      {IntArray{1}, [](const VexaMessage& m) { return m.GetIntArrayValue().has_value(); }},
      {FloatArray{1}, [](const VexaMessage& m) { return m.GetFloatArrayValue().has_value(); }},
      {BoolArray{true}, [](const VexaMessage& m) { return m.GetBoolArrayValue().has_value(); }},
      {StrMap{{"a", "b"}}, [](const VexaMessage& m) { return m.GetStrMapValue().has_value(); }},
      {IntMap{{"a", 1}}, [](const VexaMessage& m) { return m.GetIntMapValue().has_value(); }},
      {FloatMap{{"a", 1}}, [](const VexaMessage& m) { return m.GetFloatMapValue().has_value(); }},
      {BoolMap{{"a", true}}, [](const VexaMessage& m) { return m.GetBoolMapValue().has_value(); }},
  };
  for (size_t held = 0; held < cases.size(); ++held) {
    // The kind "x" matches no real one, which shows that the getters go by the held alternative
    // and not by the kind string.
    const VexaMessage m = Fixed("x", cases[held].first);
    for (size_t getter = 0; getter < cases.size(); ++getter) {
      // With 12 rows this tries 144 pairs, and just the 12 on the diagonal may succeed. That rules
      // out conversions such as reading an int as a float or a boolean as an int.
      EXPECT_EQ(cases[getter].second(m), held == getter)
          << "value " << held << " getter " << getter;
    }
    EXPECT_FALSE(cases[held].second(Fixed("x", std::monostate{})));
    // Raw JSON has no typed getter of its own, so each of them must refuse it, even the map
    // getters for the text {}.
    EXPECT_FALSE(cases[held].second(Fixed("x", RawJson{"{}"})));
  }
}

TEST(GetterTest, ReturnsHeldValue) {
  EXPECT_EQ(Fixed("string", std::string("eco")).GetStringValue().value(), "eco");
  EXPECT_EQ(Fixed("int", int64_t{-3}).GetIntValue().value(), -3);
  EXPECT_EQ(Fixed("bool", true).GetBoolValue().value(), true);
  EXPECT_EQ(Fixed("float_map", FloatMap{{"w", 2}}).GetFloatMapValue().value(),
            (FloatMap{{"w", 2}}));
  EXPECT_EQ(Fixed("bool_array", BoolArray{false, true}).GetBoolArrayValue().value(),
            (BoolArray{false, true}));
}

// The declared kind decides the stored type, not the spelling of the number: 21 becomes a double
// under "float" and an int64_t under "int". The getter does not convert afterwards, so asking the
// second message for a float fails although the number would fit.
TEST(GetterTest, ReceivedNumbersKeepTheirKind) {
  DecodedMessage f = NewMessageFromBytes(R"({"val_t":"float","val":21})");
  ASSERT_NE(f.message, nullptr);
  Result<double> value = f.message->GetFloatValue();
  ASSERT_TRUE(value.has_value()) << value.error().Text();
  EXPECT_EQ(*value, 21.0);

  DecodedMessage i = NewMessageFromBytes(R"({"val_t":"int","val":21})");
  ASSERT_NE(i.message, nullptr);
  Result<double> wrong = i.message->GetFloatValue();
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "wrong value type. expected float64, got 21");
}

TEST(GetterTest, ErrorShowsExpectedTypeAndHeldValue) {
  struct Case {
    Value held;
    std::function<Status(const VexaMessage&)> get;
    std::string text;
  };
  // The getters return different Result types, so this generic lambda reduces them to a plain
  // Status that one table column can hold. The error is passed on unchanged, as its text is what
  // gets compared.
  auto status = [](auto result) -> Status {
    if (result) return Ok();
    return Fail(result.error());
  };
  // Shows how held values are rendered: nothing as <nil>, arrays with spaces between elements, as
  // in [a b], maps as map[a:1 b:2] in key order whatever the insertion order, whole floats without
  // a fraction (3, not 3.0), and raw JSON as its own text. The lambdas capture `status` by
  // reference, which works because the table does not outlive this function.
  const Case cases[] = {
      {std::monostate{}, [&](const VexaMessage& m) { return status(m.GetStringValue()); },
       "wrong value type. expected string, got <nil>"},
      {std::string("eco"), [&](const VexaMessage& m) { return status(m.GetIntValue()); },
       "wrong value type. expected int64, got eco"},
      {2.5, [&](const VexaMessage& m) { return status(m.GetBoolValue()); },
       "wrong value type. expected bool, got 2.5"},
      {false, [&](const VexaMessage& m) { return status(m.GetFloatValue()); },
       "wrong value type. expected float64, got false"},
      {StrArray{"a", "b"}, [&](const VexaMessage& m) { return status(m.GetIntMapValue()); },
       "wrong value type. expected map[string]int64, got [a b]"},
      {IntMap{{"b", 2}, {"a", 1}},
       [&](const VexaMessage& m) { return status(m.GetStrArrayValue()); },
       "wrong value type. expected []string, got map[a:1 b:2]"},
      {FloatArray{1.5, 3}, [&](const VexaMessage& m) { return status(m.GetIntArrayValue()); },
       "wrong value type. expected []int64, got [1.5 3]"},
      {BoolMap{{"on", true}}, [&](const VexaMessage& m) { return status(m.GetFloatMapValue()); },
       "wrong value type. expected map[string]float64, got map[on:true]"},
      {IntArray{}, [&](const VexaMessage& m) { return status(m.GetBoolArrayValue()); },
       "wrong value type. expected []bool, got []"},
      {RawJson{R"({"a":1})"}, [&](const VexaMessage& m) { return status(m.GetStrMapValue()); },
       R"(wrong value type. expected map[string]string, got {"a":1})"},
      {int64_t{7}, [&](const VexaMessage& m) { return status(m.GetFloatArrayValue()); },
       "wrong value type. expected []float64, got 7"},
      {StrMap{{"k", "v"}}, [&](const VexaMessage& m) { return status(m.GetBoolMapValue()); },
       "wrong value type. expected map[string]bool, got map[k:v]"},
  };
  for (const Case& c : cases) {
    const VexaMessage m = Fixed("x", c.held);
    Status s = c.get(m);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().Text(), c.text);
  }
}

// Properties

TEST(PropsTest, MissingKeyIsNoError) {
  const Props props{{"a", "x"}};
  EXPECT_EQ(props.GetStringValue("b"), std::nullopt);
  EXPECT_EQ(props.GetIntValue("b").value(), std::nullopt);
  EXPECT_EQ(props.GetFloatValue("b").value(), std::nullopt);
  EXPECT_EQ(props.GetBoolValue("b").value(), std::nullopt);
  EXPECT_EQ(props.GetStringValue("a"), "x");
}

TEST(PropsTest, IntValue) {
  // Signs and leading zeros are accepted and the base is fixed at ten, so "007" is 7 and not an
  // octal number. Both ends of the int64 range must be read exactly.
  const std::pair<std::string, int64_t> good[] = {
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"0", 0},
      {"-0", 0},
      {"007", 7},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
  };
  for (const auto& [text, expected] : good) {
    auto v = Props{{"k", text}}.GetIntValue("k");
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(*v, expected) << text;
  }
  // The whole text has to be one number: surrounding spaces, a second sign, a fraction, an
  // exponent, a hex prefix or a digit separator is refused, as is a value one step outside the
  // range. An empty property is an error too, unlike a missing one.
  for (const char* text : {"", "9223372036854775808", "-9223372036854775809", "1.5", " 1", "1 ",
                           "+-1", "-+1", "++1", "-", "+", "0x10", "1e3", "abc", "1_000"}) {
    auto v = Props{{"k", text}}.GetIntValue("k");
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().Text(),
              std::string("property k has wrong value type. expected int, got ") + text);
  }
}

TEST(PropsTest, FloatValue) {
  // The accepted forms are wider than JSON's, which allows neither ".5", "5." nor a leading plus.
  // For "-0" the comparison with 0 holds whichever sign the zero has, because -0.0 equals 0.0.
  const std::pair<std::string, double> good[] = {
      {"1e3", 1000}, {"-0.5", -0.5}, {".5", 0.5}, {"5.", 5},      {"+2", 2},
      {"21", 21},    {"1E-7", 1e-7}, {"-0", 0},   {"55.5", 55.5},
  };
  for (const auto& [text, expected] : good) {
    auto v = Props{{"k", text}}.GetFloatValue("k");
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(*v, expected) << text;
  }
  // Named values such as inf and NaN are refused, which also keeps out numbers that a message
  // could not write. 1e400 is an error and not infinity, since the largest double is about
  // 1.8e308.
  for (const char* text : {"", "inf", "-Inf", "NaN", "infinity", "1e400", " 1", "1 ", "1,5",
                           "0x1p3", "+-1", "-+1", "1.5x", "e3", "."}) {
    auto v = Props{{"k", text}}.GetFloatValue("k");
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().Text(),
              std::string("property k has wrong value type. expected float, got ") + text);
  }
}

TEST(PropsTest, BoolValue) {
  for (const char* text : {"1", "t", "T", "TRUE", "true", "True"}) {
    auto v = Props{{"k", text}}.GetBoolValue("k");
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(*v, true) << text;
  }
  for (const char* text : {"0", "f", "F", "FALSE", "false", "False"}) {
    auto v = Props{{"k", text}}.GetBoolValue("k");
    ASSERT_TRUE(v.has_value()) << text;
    EXPECT_EQ(*v, false) << text;
  }
  // Matching is against fixed spellings and not case-insensitive: "True" is accepted, "tRuE" is
  // not. Trailing spaces are not trimmed, and of the numbers just 0 and 1 count.
  for (const char* text : {"", "yes", "tRuE", "true ", "2", "on"}) {
    auto v = Props{{"k", text}}.GetBoolValue("k");
    ASSERT_FALSE(v.has_value()) << text;
    EXPECT_EQ(v.error().Text(),
              std::string("property k has wrong value type. expected bool, got ") + text);
  }
}

// Creation time

TEST(CreationTimeTest, ReadsEveryForm) {
  // 13:45:01.123 at offset +02:00 is 11:45:01.123 UTC, so the different spellings below must all
  // give this one instant.
  const TimePoint expected =
      TimePoint(std::chrono::sys_days(std::chrono::year{2023} / 4 / 5) + 11h + 45min + 1s + 123ms);
  // The forms vary in the separator before the time, the space before the offset, the colon inside
  // it, Z in place of an offset, and the number of fractional digits, from three to nine.
  for (const char* ctime : {"2023-04-05T13:45:01.123+02:00", "2023-04-05T13:45:01.123+0200",
                            "2023-04-05 13:45:01.123 +0200", "2023-04-05 13:45:01.123 +02:00",
                            "2023-04-05T11:45:01.123Z", "2023-04-05T11:45:01.123000000Z"}) {
    DecodedMessage d =
        NewMessageFromBytes(std::string(R"({"val_t":"null","ctime":")") + ctime + "\"}");
    ASSERT_NE(d.message, nullptr);
    EXPECT_EQ(d.message->GetCreationTime(), expected) << ctime;
  }
  // Decoding takes the creation time as plain text, so an unreadable one is no decoding error. It
  // shows up later, when GetCreationTime parses it and returns the zero time, which callers have
  // to check for.
  DecodedMessage bad = NewMessageFromBytes(R"({"val_t":"null","ctime":"yesterday"})");
  ASSERT_NE(bad.message, nullptr);
  EXPECT_FALSE(bad.error.has_value());
  EXPECT_TRUE(IsZero(bad.message->GetCreationTime()));
}

}  // namespace
}  // namespace kelvo::bus
