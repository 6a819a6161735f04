/*
 * Pins the exact bytes the writer produces, since equal JSON with other spacing, escapes or number
 * forms would not do. Most cases are table rows: a callback drives a fresh writer, and RunCase
 * compares the result of Finish with a wanted text or a wanted error. Further tables send parsed
 * documents through WriteJson to check member order in both document types. The last test feeds
 * many random doubles to JsonNumber and checks the layout rules and the way back to the same bits.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace kelvo {
namespace {

// One row of the table. A row expects either a text or an error: a non-empty want_error decides,
// and want is then ignored.
struct WriterCase {
  std::string name;
  std::string indent;
  // Makes the calls on the writer but not Finish, which RunCase calls itself.
  std::function<void(JsonWriter&)> write;
  std::string want;        // expected text when want_error is empty
  std::string want_error;  // expected error text of Finish()
};

// The writer is built anew for each case, as its output, open containers and first error stay with
// it.
void RunCase(const WriterCase& c) {
  SCOPED_TRACE(c.name);
  JsonWriter w(c.indent);
  c.write(w);
  auto got = w.Finish();
  if (c.want_error.empty()) {
    // ASSERT leaves this function only, so the loop in the calling test goes on with the next
    // case.
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().Text(), c.want_error);
  }
}

std::string Quoted(std::string_view s) { return JsonQuote(s); }

TEST(JsonWriterTest, WritesTheExpectedBytes) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The callbacks that use nan or inf capture them by reference, which holds because the table is
  // used up within this test.
  const std::vector<WriterCase> cases = {
      // Numbers: shortest round-trip digits, plain decimal in [1e-6, 1e21).
      {"zero", "", [](JsonWriter& w) { w.Double(0.0); }, "0", ""},
      {"negative zero", "", [](JsonWriter& w) { w.Double(-0.0); }, "-0", ""},
      {"integral", "", [](JsonWriter& w) { w.Double(21.0); }, "21", ""},
      {"negative integral", "", [](JsonWriter& w) { w.Double(-100.0); }, "-100", ""},
      {"fraction", "", [](JsonWriter& w) { w.Double(1.5); }, "1.5", ""},
      {"shortest tenth", "", [](JsonWriter& w) { w.Double(0.1); }, "0.1", ""},
      {"inexact sum", "", [](JsonWriter& w) { w.Double(0.1 + 0.2); }, "0.30000000000000004", ""},
      {"mixed", "", [](JsonWriter& w) { w.Double(12345.678); }, "12345.678", ""},
      {"lower bound plain", "", [](JsonWriter& w) { w.Double(1e-6); }, "0.000001", ""},
      {"small plain", "", [](JsonWriter& w) { w.Double(0.000123); }, "0.000123", ""},
      {"below lower bound", "", [](JsonWriter& w) { w.Double(1e-7); }, "1e-7", ""},
      {"below lower bound digits", "", [](JsonWriter& w) { w.Double(-1.5e-7); }, "-1.5e-7", ""},
      {"smallest subnormal", "", [](JsonWriter& w) { w.Double(5e-324); }, "5e-324", ""},
      {"just under upper bound", "", [](JsonWriter& w) { w.Double(1e20); }, "100000000000000000000",
       ""},
      {"large plain digits", "", [](JsonWriter& w) { w.Double(1.2345678901234568e20); },
       "123456789012345680000", ""},
      {"upper bound", "", [](JsonWriter& w) { w.Double(1e21); }, "1e+21", ""},
      {"huge", "", [](JsonWriter& w) { w.Double(1.5e300); }, "1.5e+300", ""},
      {"largest", "", [](JsonWriter& w) { w.Double(DBL_MAX); }, "1.7976931348623157e+308", ""},
      {"integers", "",
       [](JsonWriter& w) {
         // The extremes of both integer types. Sent through a double, UINT64_MAX would lose its
         // last digits.
         w.BeginArray().Int(INT64_MIN).Int(-1).Int(0).Uint(UINT64_MAX).EndArray();
       },
       "[-9223372036854775808,-1,0,18446744073709551615]", ""},

      // Strings.
      {"plain string", "", [](JsonWriter& w) { w.String("hello world"); }, R"("hello world")", ""},
      {"quote and backslash", "", [](JsonWriter& w) { w.String("a\"b\\c"); }, R"("a\"b\\c")", ""},
      {"short escapes", "", [](JsonWriter& w) { w.String("\n\r\t\b\f"); }, R"("\n\r\t\b\f")", ""},
      {"other control characters", "",
       [](JsonWriter& w) { w.String(std::string("\x00\x01\x1f\x7f", 4)); },
       "\"\\u0000\\u0001\\u001f\x7f\"", ""},
      {"html characters", "", [](JsonWriter& w) { w.String("<a href='x'>&</a>"); },
       R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")", ""},
      {"multi-byte text kept", "", [](JsonWriter& w) { w.String("æøå €  \xF0\x9F\x94\xA5"); },
       "\"æøå €  \xF0\x9F\x94\xA5\"", ""},
      {"line and paragraph separators", "",
       [](JsonWriter& w) {
         // The literal is split because a hex escape takes in as many hex digits as follow, so the
         // letter b would become part of \xA8.
         w.String(
             "a\xE2\x80\xA8"
             "b\xE2\x80\xA9");
       },
       R"("a\u2028b\u2029")", ""},
      {"invalid byte", "", [](JsonWriter& w) { w.String("a\xFFz"); }, R"("a\ufffdz")", ""},
      {"truncated sequence", "", [](JsonWriter& w) { w.String("a\xE2\x82"); }, R"("a\ufffd\ufffd")",
       ""},
      {"lead byte before ascii", "", [](JsonWriter& w) { w.String("\xC3("); }, R"("\ufffd(")", ""},
      {"overlong form", "", [](JsonWriter& w) { w.String("\xC0\x80"); }, R"("\ufffd\ufffd")", ""},
      {"surrogate", "", [](JsonWriter& w) { w.String("\xED\xA0\x80"); }, R"("\ufffd\ufffd\ufffd")",
       ""},
      {"beyond U+10FFFF", "", [](JsonWriter& w) { w.String("\xF4\x90\x80\x80"); },
       R"("\ufffd\ufffd\ufffd\ufffd")", ""},

      // Structure, compact.
      {"empty object", "", [](JsonWriter& w) { w.BeginObject().EndObject(); }, "{}", ""},
      {"empty array", "", [](JsonWriter& w) { w.BeginArray().EndArray(); }, "[]", ""},
      {"record keeps written order", "",
       [](JsonWriter& w) {
         w.BeginObject();
         // The keys are deliberately out of alphabetical order, to show that the writer does not
         // sort what a caller writes by hand.
         w.Key("z").Int(1).Key("a").String("x").Key("m").Null();
         w.Key("t").Bool(true).Key("f").Bool(false).Key("d").Double(2.5);
         w.EndObject();
       },
       R"({"z":1,"a":"x","m":null,"t":true,"f":false,"d":2.5})", ""},
      {"keys are escaped", "",
       [](JsonWriter& w) { w.BeginObject().Key("<k\"").Int(1).EndObject(); }, R"({"\u003ck\"":1})",
       ""},
      {"nested", "",
       [](JsonWriter& w) {
         // Puts an empty object and an empty array after a number, so that commas are checked both
         // before and after containers without members.
         w.BeginObject().Key("a").BeginArray().Int(1).BeginObject().EndObject().BeginArray();
         w.EndArray().EndArray().Key("b").BeginObject().Key("c").Int(2).EndObject().EndObject();
       },
       R"({"a":[1,{},[]],"b":{"c":2}})", ""},
      {"raw inserted unchanged", "",
       [](JsonWriter& w) {
         // The spaces and the bare "<" must survive, although a key written through Key would have
         // the "<" escaped. The member after it shows that raw text counts as a value when commas
         // are placed.
         w.BeginObject().Key("val").Raw(R"({"x": 1 ,"<":2})").Key("n").Int(3).EndObject();
       },
       R"({"val":{"x": 1 ,"<":2},"n":3})", ""},
      {"raw array elements", "",
       [](JsonWriter& w) { w.BeginArray().Raw("1").Raw("[2]").EndArray(); }, "[1,[2]]", ""},

      // Structure, indented.
      {"indented", "\t",
       [](JsonWriter& w) {
         // The inner array sits at depth two while its element is written and at depth one when it
         // closes, so the 1 gets two tabs and the bracket one.
         w.BeginObject().Key("a").Int(1).Key("b").BeginArray().Int(1).EndArray().EndObject();
       },
       "{\n\t\"a\": 1,\n\t\"b\": [\n\t\t1\n\t]\n}", ""},
      {"indented empty containers", "\t",
       [](JsonWriter& w) {
         // Each empty container closes on the line of its key, yet the next member still starts a
         // new line.
         w.BeginObject().Key("a").BeginObject().EndObject().Key("b").BeginArray().EndArray();
         w.EndObject();
       },
       "{\n\t\"a\": {},\n\t\"b\": []\n}", ""},
      {"indented top-level empty", "\t", [](JsonWriter& w) { w.BeginObject().EndObject(); }, "{}",
       ""},
      {"indented deep", "  ",
       [](JsonWriter& w) {
         // Uses two spaces as the indent, to show that the given string is repeated per level and
         // that a tab is not built in.
         w.BeginArray().BeginArray().Int(1).Int(2).EndArray().BeginObject().Key("k").Null();
         w.EndObject().EndArray();
       },
       "[\n  [\n    1,\n    2\n  ],\n  {\n    \"k\": null\n  }\n]", ""},

      // Errors.
      {"NaN", "", [&](JsonWriter& w) { w.Double(nan); }, "", "json: unsupported value: NaN"},
      {"positive infinity", "", [&](JsonWriter& w) { w.Double(inf); }, "",
       "json: unsupported value: +Inf"},
      {"negative infinity", "", [&](JsonWriter& w) { w.Double(-inf); }, "",
       "json: unsupported value: -Inf"},
      {"first error sticks", "",
       [&](JsonWriter& w) {
         // The NaN comes second and must not replace the first error, and the calls after it must
         // still work.
         w.BeginObject().Key("a").Double(-inf).Key("b").Double(nan).Key("c").Int(1).EndObject();
       },
       "", "json: unsupported value: -Inf"},
      {"unclosed container", "", [](JsonWriter& w) { w.BeginObject().Key("a").Int(1); }, "",
       "json: unfinished value"},
      {"key without value", "", [](JsonWriter& w) { w.BeginObject().Key("a"); }, "",
       "json: unfinished value"},
      {"mismatched end", "", [](JsonWriter& w) { w.BeginObject().EndArray(); }, "",
       "json: unexpected ']'"},
      {"key in array", "", [](JsonWriter& w) { w.BeginArray().Key("a").Int(1).EndArray(); }, "",
       "json: key outside an object"},
      {"two top-level values", "", [](JsonWriter& w) { w.Int(1).Int(2); }, "",
       "json: more than one top-level value"},
  };
  for (const auto& c : cases) RunCase(c);
}

TEST(JsonWriterTest, JsonValuesWriteMembersInKeyOrder) {
  struct Case {
    std::string name;
    nlohmann::json value;
    std::string indent;
    std::string want;
  };
  // Keys compare as bytes: B is 0x42, the underscore 0x5F, a is 0x61, and é starts with 0xC3 in
  // UTF-8 and so comes last. The short key a goes before aa.
  const std::vector<Case> cases = {
      {"byte order of keys",
       nlohmann::json::parse(R"({"b":1,"a":[1,2.5,"x<"],"B":null,"é":true,"_":{},"aa":[]})"), "",
       R"({"B":null,"_":{},"a":[1,2.5,"x\u003c"],"aa":[],"b":1,"é":true})"},
      {"number kinds", nlohmann::json::parse(R"([-5, 18446744073709551615, 21.0, 1e-7, 1E21])"), "",
       "[-5,18446744073709551615,21,1e-7,1e+21]"},
      {"scalars", nlohmann::json("a&b"), "", R"("a\u0026b")"},
      {"null", nlohmann::json(), "", "null"},
      {"indented", nlohmann::json::parse(R"({"z":{"y":[true]},"a":{}})"), "\t",
       "{\n\t\"a\": {},\n\t\"z\": {\n\t\t\"y\": [\n\t\t\ttrue\n\t\t]\n\t}\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = WriteJson(c.value, c.indent);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);

    // The same value embedded as a member through the writer.
    JsonWriter w(c.indent);
    // Shows that Json works inside an open container, where the value has to fit in with the
    // writer's depth and commas.
    w.BeginArray().Json(c.value).EndArray();
    auto embedded = w.Finish();
    ASSERT_TRUE(embedded.has_value());
    // With an indent, each line of the embedded value moves one level deeper, so the wanted text
    // no longer appears unchanged; only success is checked then.
    if (c.indent.empty()) {
      EXPECT_EQ(*embedded, "[" + c.want + "]");
    }
  }

  // The nested braces make an object with one member, so the error has to come up from a value
  // inside a container.
  auto bad = WriteJson(nlohmann::json{{"a", std::nan("")}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "json: unsupported value: NaN");
}

TEST(JsonWriterTest, OrderedJsonValuesKeepTheirMemberOrder) {
  struct Case {
    std::string name;
    nlohmann::ordered_json value;
    std::string indent;
    std::string want;
  };
  // The keys are given out of alphabetical order on both levels, so sorting at either depth would
  // show. The 1.0 is a float and must come out as 1.
  const std::vector<Case> cases = {
      {"members as given, nested too",
       nlohmann::ordered_json::parse(
           R"({"val":"b","label":{"z":1,"en":"<b>"},"a":[{"y":2,"x":1.0}]})"),
       "", R"({"val":"b","label":{"z":1,"en":"\u003cb\u003e"},"a":[{"y":2,"x":1}]})"},
      {"indented", nlohmann::ordered_json::parse(R"({"z":[true],"a":{}})"), "\t",
       "{\n\t\"z\": [\n\t\ttrue\n\t],\n\t\"a\": {}\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = WriteJson(c.value, c.indent);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, c.want);
  }
  // Repeated for this type because it enters through its own overloads of WriteJson and Json.
  auto bad = WriteJson(nlohmann::ordered_json{{"a", std::nan("")}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "json: unsupported value: NaN");
}

TEST(JsonWriterTest, HelpersMatchTheWriter) {
  EXPECT_EQ(Quoted("<x>"), R"("\u003cx\u003e")");
  // Calls the helper directly, without a writer, and expects the same text and error as the table
  // above.
  auto n = JsonNumber(1e-7);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, "1e-7");
  auto inf = JsonNumber(-std::numeric_limits<double>::infinity());
  ASSERT_FALSE(inf.has_value());
  EXPECT_EQ(inf.error().Text(), "json: unsupported value: -Inf");
}

// Random doubles over the whole range must read back to the same value and
// follow the layout rules: plain decimal exactly in [1e-6, 1e21), an exponent
// without leading zeros otherwise, never a trailing ".0".
TEST(JsonWriterTest, RandomDoublesRoundTrip) {
  // A fixed seed gives the same engine output on each run, so a failing value comes back.
  std::mt19937_64 rng(20240405);
  // The exponents reach well past both layout limits, -6 and 21, so plain and exponent forms both
  // occur often.
  std::uniform_int_distribution<int> decimal_exponent(-12, 25);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  for (int i = 0; i < 200000; ++i) {
    double v;
    if (i % 2 == 0) {
      uint64_t bits = rng();
      // Random bits taken as a double spread evenly over the exponents, which reaches very large,
      // very small and subnormal values.
      std::memcpy(&v, &bits, sizeof(v));
      // Infinities and NaNs are left out, since JsonNumber answers them with an error.
      if (!std::isfinite(v)) continue;
    } else {
      // Concentrate around the layout boundaries.
      v = mantissa(rng) * std::pow(10.0, decimal_exponent(rng));
      // Half of these values are rounded to whole numbers, to check that no ".0" appears. Those
      // below 0.5 become zero.
      if (i % 4 == 1) v = std::round(v);
    }
    auto text = JsonNumber(v);
    ASSERT_TRUE(text.has_value());
    const std::string& s = *text;
    SCOPED_TRACE(s);

    double back = std::strtod(s.c_str(), nullptr);
    // Compares bits, not values, because -0.0 == 0.0 would hide a lost sign.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof(v)), 0);

    const double magnitude = std::fabs(v);
    const auto e = s.find('e');
    // Zero is below 1e-6 but has its own plain form, so it belongs to the other branch.
    if (v != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
      ASSERT_NE(e, std::string::npos);
      ASSERT_TRUE(s[e + 1] == '+' || s[e + 1] == '-');
      // A zero right after the sign would be padding, as in 1e-07.
      ASSERT_NE(s[e + 2], '0');
    } else {
      ASSERT_EQ(e, std::string::npos);
    }
    // Without an exponent, e is npos and substr gives the whole text, so both layouts go through
    // the same check.
    const std::string mant = s.substr(0, e);
    if (mant.find('.') != std::string::npos) {
      // The digits after a point must not end in zero, as in 1.50, since a shorter form would read
      // back the same.
      ASSERT_NE(mant.back(), '0');
      ASSERT_NE(mant.back(), '.');
    }
  }
}

}  // namespace
}  // namespace kelvo
