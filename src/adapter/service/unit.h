#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Helpers shared by the service kinds: comparing names that the bus may
// write in any letter case (units such as "kWh" or "°C", mode names).
namespace kelvo::adapter::service {

// Folds `text` (UTF-8) with Unicode simple case folding, code point by code
// point, so that two texts that differ only in letter case fold to the same
// text.
//
// Coverage: Basic Latin, Latin-1 Supplement (including MICRO SIGN "µ", which
// folds to GREEK SMALL LETTER MU "μ"), Latin Extended-A (including LONG S
// "ſ" → "s"), the Greek and Coptic block, Cyrillic (U+0400–U+052F), LATIN
// CAPITAL LETTER SHARP S "ẞ" → "ß", and the letterlike symbols OHM SIGN
// "Ω" → "ω", KELVIN SIGN "K" → "k" and ANGSTROM SIGN "Å" → "å". Every other
// code point, and every byte that is not valid UTF-8, is kept as it is.
// Simple folding maps one code point to one: "ß" stays "ß" (it does not
// become "ss") and dotted capital "İ" is not folded.
std::string FoldCase(std::string_view text);

// Whether `a` and `b` are equal under FoldCase.
bool EqualFold(std::string_view a, std::string_view b);

// The first of `candidates` that equals `value` under FoldCase, in the
// candidates' order; none when no candidate does.
std::optional<std::string> MatchFold(std::string_view value,
                                     const std::vector<std::string>& candidates);

}  // namespace kelvo::adapter::service
