/*
 * Holds IsJson against both a table of wanted answers and the JSON library's own accept, so a
 * difference in either direction fails. The table states one rule per case, a separate test goes
 * very deep, and the last one cuts and alters valid texts to reach inputs nobody listed.
 */
#include "common/json_check.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace kelvo {
namespace {

using namespace std::string_literals;

// The name goes into the failure trace, since many of the texts are empty, unprintable or very
// long.
struct CheckCase {
  std::string name;
  std::string text;
  bool want;
};

// Each case is also held against the JSON library's own parser, which the
// checker stands in for: the two must never disagree.
TEST(IsJsonTest, AgreesWithTheParserOnEveryCase) {
  // Texts with a NUL byte carry the s suffix, because a std::string made from a plain literal
  // would end at the first NUL and the case would test a shorter text.
  const CheckCase cases[] = {
      {"object", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
      {"white space around and inside", " \t\r\n{ \"a\" : [ 1 , 2 ] }\n", true},
      {"scalar at top level", "\"text\"", true},
      {"empty containers", "[{},[],{\"a\":[]}]", true},
      {"empty input", "", false},
      {"only white space", "  \n", false},
      {"trailing comma in object", R"({"a":1,})", false},
      {"trailing comma in array", "[1,]", false},
      {"missing colon", R"({"a" 1})", false},
      {"key that is not a string", "{a:1}", false},
      {"mismatched close", "[1}", false},
      {"unclosed", R"({"a":[1,2)", false},
      {"two values", "{} {}", false},
      {"comment", "{} // no", false},
      {"byte order mark", "\xEF\xBB\xBF{}", true},
      {"broken byte order mark", "\xEF\xBB{}", false},
      {"NUL after the value ends the text", "{}\0garbage"s, true},
      {"NUL where a value belongs", "[\0]"s, false},
      {"NUL inside a string", "\"a\0b\""s, false},
      {"control character in a string", "\"a\tb\"", false},
      {"escapes", R"("\" \\ \/ \b \f \n \r \t \u00e9")", true},
      {"unknown escape", R"("\x41")", false},
      {"short unicode escape", R"("\u12")", false},
      {"surrogate pair", R"("\ud83d\ude00")", true},
      {"lone high surrogate", R"("\ud83d")", false},
      {"high surrogate with a plain escape after", R"("\ud83d\n")", false},
      {"lone low surrogate", R"("\ude00")", false},
      {"escaped NUL", R"("\u0000")", true},
      {"two-byte UTF-8", "\"\xC3\xA9\"", true},
      {"four-byte UTF-8", "\"\xF0\x9F\x98\x80\"", true},
      {"overlong two-byte form", "\"\xC0\xAF\"", false},
      {"overlong three-byte form", "\"\xE0\x80\xAF\"", false},
      {"UTF-8 surrogate", "\"\xED\xA0\x80\"", false},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", false},
      {"truncated sequence", "\"\xE2\x82\"", false},
      {"stray continuation byte", "\"\x80\"", false},
      {"byte outside any string", "[\xC3\xA9]", false},
      {"numbers", "[0,-0,1.5,-2e10,3E+2,4e-2,123456789012345678]", true},
      {"leading zero", "01", false},
      {"bare minus", "-", false},
      {"dot without digits", "1.", false},
      {"exponent without digits", "1e", false},
      {"leading dot", ".5", false},
      {"plus sign", "+1", false},
      {"beyond 64 bits is a double", "123456789012345678901234567890", true},
      {"overflowing double", "1e400", false},
      {"overflowing integer", std::string(400, '9'), false},
      {"underflow is zero", "1e-400", true},
      {"literals", "[true,false,null]", true},
      {"cut literal", "tru", false},
      {"wrong case literal", "True", false},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsJson(c.text), c.want);
    // Checking the library against the same answer shows whether a failing case comes from the
    // checker or from a wrong expectation in the table.
    EXPECT_EQ(nlohmann::json::accept(c.text), c.want);
  }
}

TEST(IsJsonTest, DeepNestingNeedsNoStack) {
  // A checker that called itself for each level would need a million stack frames here.
  constexpr size_t kDepth = 1'000'000;
  const std::string deep = std::string(kDepth, '[') + std::string(kDepth, ']');
  EXPECT_TRUE(IsJson(deep));
  // Without the last bracket the outermost array stays open, so the answer must turn to false.
  EXPECT_FALSE(IsJson(deep.substr(0, deep.size() - 1)));
}

// Every prefix of valid texts, and random changes of single bytes, against
// the parser: the cases above name the rules, this finds the ones they miss.
TEST(IsJsonTest, AgreesWithTheParserOnCutAndChangedTexts) {
  const std::string texts[] = {
      R"({"type":"cmd.mode.set","val":{"a":[1,-2.5e3,"\u00e9\ud83d\ude00"]},"tags":null})",
      "[\"\xE2\x82\xAC\", true, false, null, 0, 1e-3]",
  };
  // The fixed seed makes the engine give the same numbers on each run, so a failure can be
  // repeated.
  std::mt19937 random(7);
  // Mostly bytes that mean something to JSON, plus a stray continuation byte and three UTF-8 lead
  // bytes, so that a change often lands on a grammar or encoding rule.
  const char bytes[] = "{}[]\",:\\u0123456789eE.+-tfnl \t\n\x80\xC3\xED\xF4";
  for (const std::string& text : texts) {
    // The bound is inclusive: n = 0 tests the empty text and n = text.size() the whole one.
    for (size_t n = 0; n <= text.size(); ++n) {
      const std::string cut = text.substr(0, n);
      ASSERT_EQ(IsJson(cut), nlohmann::json::accept(cut)) << cut;
    }
    for (int round = 0; round < 5000; ++round) {
      std::string changed = text;
      // The - 1 leaves out the NUL that ends the literal. A byte may be replaced by itself, in
      // which case the text stays valid and both sides must still agree.
      changed[random() % changed.size()] = bytes[random() % (sizeof bytes - 1)];
      ASSERT_EQ(IsJson(changed), nlohmann::json::accept(changed)) << changed;
    }
  }
}

}  // namespace
}  // namespace kelvo
