#include "adapter/service/unit.h"

#include <cstddef>
#include <cstdint>

namespace kelvo::adapter::service {
namespace {

// One code point read from UTF-8, or one byte that does not start a valid
// sequence (kept as it is).
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

Decoded DecodeOne(std::string_view s, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char b0 = byte(0);
  const Decoded invalid{b0, 1, false};
  std::size_t length;
  char32_t cp;
  char32_t min;
  if (b0 < 0x80) return {b0, 1, true};
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return invalid;
  }
  if (i + length > s.size()) return invalid;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) return invalid;
    cp = (cp << 6) | (byte(k) & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are not valid.
  if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return invalid;
  return {cp, length, true};
}

void Encode(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool In(char32_t cp, char32_t first, char32_t last) { return cp >= first && cp <= last; }

// In ranges where capitals and small letters alternate, the capital is the
// one whose code point has the given parity.
char32_t FoldAlternating(char32_t cp, bool capital_is_even) {
  const bool even = cp % 2 == 0;
  return even == capital_is_even ? cp + 1 : cp;
}

// The simple case folding (status C and S of the Unicode case folding data)
// of the blocks listed in the header.
char32_t FoldCodePoint(char32_t cp) {
  if (cp < 0x80) return In(cp, U'A', U'Z') ? cp + 0x20 : cp;
  if (cp < 0x100) {
    if (cp == 0xB5) return 0x3BC;  // MICRO SIGN → GREEK SMALL LETTER MU
    if (In(cp, 0xC0, 0xDE) && cp != 0xD7) return cp + 0x20;
    return cp;
  }
  if (cp < 0x180) {
    if (In(cp, 0x100, 0x12F) || In(cp, 0x132, 0x137) || In(cp, 0x14A, 0x177)) {
      return FoldAlternating(cp, true);
    }
    if (In(cp, 0x139, 0x148) || In(cp, 0x179, 0x17E)) return FoldAlternating(cp, false);
    if (cp == 0x178) return 0xFF;  // Ÿ → ÿ
    if (cp == 0x17F) return U's';  // LONG S
    return cp;                     // İ, ı, ĸ, ŉ have no simple folding
  }
  if (In(cp, 0x370, 0x3FF)) {
    switch (cp) {
      case 0x370:
      case 0x372:
      case 0x376:
        return cp + 1;
      case 0x37F:
        return 0x3F3;
      case 0x386:
        return 0x3AC;
      case 0x38C:
        return 0x3CC;
      case 0x3C2:
        return 0x3C3;  // final sigma
      case 0x3CF:
        return 0x3D7;
      case 0x3D0:
        return 0x3B2;
      case 0x3D1:
        return 0x3B8;
      case 0x3D5:
        return 0x3C6;
      case 0x3D6:
        return 0x3C0;
      case 0x3F0:
        return 0x3BA;
      case 0x3F1:
        return 0x3C1;
      case 0x3F4:
        return 0x3B8;
      case 0x3F5:
        return 0x3B5;
      case 0x3F7:
      case 0x3FA:
        return cp + 1;
      case 0x3F9:
        return 0x3F2;
      default:
        break;
    }
    if (In(cp, 0x388, 0x38A)) return cp + 0x25;
    if (In(cp, 0x38E, 0x38F)) return cp + 0x3F;
    if (In(cp, 0x391, 0x3A1) || In(cp, 0x3A3, 0x3AB)) return cp + 0x20;
    if (In(cp, 0x3D8, 0x3EF)) return FoldAlternating(cp, true);
    if (In(cp, 0x3FD, 0x3FF)) return cp - 0x82;
    return cp;
  }
  if (cp == 0x345) return 0x3B9;  // COMBINING GREEK YPOGEGRAMMENI → ι
  if (In(cp, 0x400, 0x52F)) {
    if (In(cp, 0x400, 0x40F)) return cp + 0x50;
    if (In(cp, 0x410, 0x42F)) return cp + 0x20;
    if (In(cp, 0x460, 0x481) || In(cp, 0x48A, 0x4BF) || In(cp, 0x4D0, 0x52F)) {
      return FoldAlternating(cp, true);
    }
    if (cp == 0x4C0) return 0x4CF;
    if (In(cp, 0x4C1, 0x4CE)) return FoldAlternating(cp, false);
    return cp;
  }
  switch (cp) {
    case 0x1E9E:
      return 0xDF;  // CAPITAL SHARP S → ß
    case 0x2126:
      return 0x3C9;  // OHM SIGN → ω
    case 0x212A:
      return U'k';  // KELVIN SIGN
    case 0x212B:
      return 0xE5;  // ANGSTROM SIGN → å
    default:
      return cp;
  }
}

}  // namespace

std::string FoldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = DecodeOne(text, i);
    if (d.valid) {
      Encode(FoldCodePoint(d.code_point), out);
    } else {
      out.push_back(text[i]);
    }
    i += d.length;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a == b) return true;
  return FoldCase(a) == FoldCase(b);
}

std::optional<std::string> MatchFold(std::string_view value,
                                     const std::vector<std::string>& candidates) {
  const std::string folded = FoldCase(value);
  for (const std::string& candidate : candidates) {
    if (candidate == value || FoldCase(candidate) == folded) return candidate;
  }
  return std::nullopt;
}

}  // namespace kelvo::adapter::service
