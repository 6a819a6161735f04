#include "common/json_check.h"

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace kelvo {
// Named, so that these helpers meet no others of the same name when several
// files are compiled as one.
namespace json_check {
namespace {

constexpr size_t kBad = std::string_view::npos;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the four hex digits at `i`, or -1.
int Hex4(std::string_view s, size_t i) {
  if (s.size() - i < 4) return -1;
  int unit = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int digit = HexValue(s[i + k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

bool InRange(std::string_view s, size_t i, unsigned char low, unsigned char high) {
  if (i >= s.size()) return false;
  const auto c = static_cast<unsigned char>(s[i]);
  return c >= low && c <= high;
}

// The length of the UTF-8 sequence at `i` (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  auto tail = [&](size_t from, size_t count) {
    for (size_t k = 0; k < count; ++k) {
      if (!InRange(s, from + k, 0x80, 0xBF)) return false;
    }
    return true;
  };
  if (c >= 0xC2 && c <= 0xDF) return tail(i + 1, 1) ? 2 : 0;
  if (c == 0xE0) return InRange(s, i + 1, 0xA0, 0xBF) && tail(i + 2, 1) ? 3 : 0;
  if (c == 0xED) return InRange(s, i + 1, 0x80, 0x9F) && tail(i + 2, 1) ? 3 : 0;
  if (c >= 0xE1 && c <= 0xEF) return tail(i + 1, 2) ? 3 : 0;
  if (c == 0xF0) return InRange(s, i + 1, 0x90, 0xBF) && tail(i + 2, 2) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return tail(i + 1, 3) ? 4 : 0;
  if (c == 0xF4) return InRange(s, i + 1, 0x80, 0x8F) && tail(i + 2, 2) ? 4 : 0;
  return 0;
}

// `i` is at the opening quote; returns the index after the closing one.
size_t SkipString(std::string_view s, size_t i) {
  ++i;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return kBad;
    if (c < 0x80 && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t length = Utf8Length(s, i);
      if (length == 0) return kBad;
      i += length;
      continue;
    }
    if (i + 1 >= s.size()) return kBad;
    const char e = s[i + 1];
    if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' ||
        e == 't') {
      i += 2;
      continue;
    }
    if (e != 'u') return kBad;
    const int unit = Hex4(s, i + 2);
    if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return kBad;
    i += 6;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate must be followed by an escaped low one.
      if (s.size() - i < 2 || s[i] != '\\' || s[i + 1] != 'u') return kBad;
      const int low = Hex4(s, i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return kBad;
      i += 6;
    }
  }
  return kBad;
}

// `i` is at '-' or a digit; returns the index after the number.
size_t SkipNumber(std::string_view s, size_t i) {
  const size_t start = i;
  auto digits = [&] {
    const size_t from = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > from;
  };
  if (s[i] == '-') ++i;
  if (i >= s.size()) return kBad;
  if (s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return kBad;
  }
  bool is_float = false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return kBad;
    is_float = true;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return kBad;
    is_float = true;
  }
  // Integers beyond 64 bits are read as doubles too; any double must be
  // finite (1e400 is not JSON the parser takes). 18 digits always fit.
  if (is_float || i - start > 18) {
    const std::string token(s.substr(start, i - start));
    if (!std::isfinite(std::strtod(token.c_str(), nullptr))) return kBad;
  }
  return i;
}

size_t SkipLiteral(std::string_view s, size_t i, std::string_view literal) {
  return s.substr(i).starts_with(literal) ? i + literal.size() : kBad;
}

}  // namespace

bool Check(std::string_view s) {
  size_t i = 0;
  if (!s.empty() && static_cast<unsigned char>(s[0]) == 0xEF) {
    if (!s.starts_with("\xEF\xBB\xBF")) return false;
    i = 3;
  }
  // The open containers, innermost last: '{' or '['.
  std::vector<char> open;
  enum class Next { kValue, kKey, kAfterValue } next = Next::kValue;
  while (true) {
    i = SkipSpace(s, i);
    if (next == Next::kAfterValue) {
      if (open.empty()) return i == s.size() || s[i] == '\0';
      if (i >= s.size()) return false;
      const char c = s[i++];
      if (c == ',') {
        next = open.back() == '{' ? Next::kKey : Next::kValue;
      } else if ((c == '}' && open.back() == '{') || (c == ']' && open.back() == '[')) {
        open.pop_back();
      } else {
        return false;
      }
      continue;
    }
    if (i >= s.size()) return false;
    if (next == Next::kKey) {
      if (s[i] != '"') return false;
      i = SkipString(s, i);
      if (i == kBad) return false;
      i = SkipSpace(s, i);
      if (i >= s.size() || s[i] != ':') return false;
      ++i;
      next = Next::kValue;
      continue;
    }
    const char c = s[i];
    next = Next::kAfterValue;
    if (c == '{' || c == '[') {
      const char close = c == '{' ? '}' : ']';
      i = SkipSpace(s, i + 1);
      if (i < s.size() && s[i] == close) {
        ++i;
      } else {
        open.push_back(c);
        next = c == '{' ? Next::kKey : Next::kValue;
      }
      continue;
    }
    if (c == '"') {
      i = SkipString(s, i);
    } else if (c == '-' || IsDigit(c)) {
      i = SkipNumber(s, i);
    } else if (c == 't') {
      i = SkipLiteral(s, i, "true");
    } else if (c == 'f') {
      i = SkipLiteral(s, i, "false");
    } else if (c == 'n') {
      i = SkipLiteral(s, i, "null");
    } else {
      return false;
    }
    if (i == kBad) return false;
  }
}

}  // namespace json_check

bool IsJson(std::string_view text) { return json_check::Check(text); }

}  // namespace kelvo
