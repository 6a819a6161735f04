#include "adapter/service/unit.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kelvo::adapter::service {
namespace {

struct FoldPair {
  const char* a;
  const char* b;
  bool equal;
};

class EqualFoldTest : public ::testing::TestWithParam<FoldPair> {};

TEST_P(EqualFoldTest, ComparesWithoutLetterCase) {
  EXPECT_EQ(EqualFold(GetParam().a, GetParam().b), GetParam().equal)
      << GetParam().a << " vs " << GetParam().b;
  EXPECT_EQ(EqualFold(GetParam().b, GetParam().a), GetParam().equal);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, EqualFoldTest,
    ::testing::Values(
        // Units of this system and their spellings on the bus.
        FoldPair{"kWh", "KWH", true}, FoldPair{"kWh", "kwh", true}, FoldPair{"C", "c", true},
        FoldPair{"°C", "°c", true}, FoldPair{"W", "w", true}, FoldPair{"", "", true},
        FoldPair{"W", "kW", false}, FoldPair{"C", "F", false}, FoldPair{"°C", "C", false},
        // Latin-1 letters fold to their small forms; × and ÷ are not letters.
        FoldPair{"ÀÉÎÕÜÞ", "àéîõüþ", true}, FoldPair{"×", "÷", false},
        // Micro sign, Greek mu and capital mu are one letter.
        FoldPair{"µs", "μs", true}, FoldPair{"µs", "ΜS", true}, FoldPair{"µg/m³", "μG/M³", true},
        // Letterlike symbols.
        FoldPair{"\u212A", "k", true}, FoldPair{"\u2126", "ω", true}, FoldPair{"\u212B", "å", true},
        // Latin Extended-A, including the pairs that start on an odd code
        // point and the long s.
        FoldPair{"ĀŁŽŸ", "āłžÿ", true}, FoldPair{"ſ", "S", true}, FoldPair{"ĸ", "K", false},
        // Simple folding: ß does not become "ss", but capital ẞ is ß.
        FoldPair{"ß", "ss", false}, FoldPair{"ẞ", "ß", true},
        // Greek with accents and the final sigma; Cyrillic.
        FoldPair{"ΆΣΩ", "άςω", true}, FoldPair{"ЖЁЮ", "жёю", true},
        // Bytes that are not UTF-8 compare as they are.
        FoldPair{"\xff"
                 "A",
                 "\xff"
                 "a",
                 true},
        FoldPair{"\xc3", "\xe3", false}, FoldPair{"\xc3\x80", "\xc3", false}));

TEST(FoldCaseTest, KeepsTheLengthOfAsciiAndFoldsToSmallLetters) {
  EXPECT_EQ(FoldCase("KWh"), "kwh");
  EXPECT_EQ(FoldCase("°C"), "°c");
  EXPECT_EQ(FoldCase("µ"), "μ");
  // A truncated sequence is kept byte for byte.
  EXPECT_EQ(FoldCase("A\xe2\x84"), "a\xe2\x84");
}

TEST(MatchFoldTest, GivesTheFirstCandidateInCandidateOrder) {
  const std::vector<std::string> units{"W", "kWh", "KWH"};
  EXPECT_EQ(MatchFold("kwh", units), std::optional<std::string>("kWh"));
  EXPECT_EQ(MatchFold("KWH", units), std::optional<std::string>("kWh"));
  EXPECT_EQ(MatchFold("w", units), std::optional<std::string>("W"));
  EXPECT_EQ(MatchFold("V", units), std::nullopt);
  EXPECT_EQ(MatchFold("", units), std::nullopt);
  EXPECT_EQ(MatchFold("w", {}), std::nullopt);
}

}  // namespace
}  // namespace kelvo::adapter::service
