/*
 * Compares Quote's output with exact texts, from empty input to both ends of the printable range.
 */
#include "common/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvo {
namespace {

TEST(QuoteTest, EscapesWhatCouldBreakOrForgeAnErrorText) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The NUL row passes its length, 7, because a plain C string would end at the zero byte.
  const Case cases[] = {
      {"", R"("")"},
      {"10s", R"("10s")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {"line\nbreak\r", R"("line\x0abreak\x0d")"},
      {std::string("nul\0end", 7), R"("nul\x00end")"},
      {"del\x7f", R"("del\x7f")"},
      {"\xc3\xa9t\xc3\xa9", R"("\xc3\xa9t\xc3\xa9")"},
      {" ~", R"(" ~")"},  // the printable range is kept whole
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

}  // namespace
}  // namespace kelvo
