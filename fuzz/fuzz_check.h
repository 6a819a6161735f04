#pragma once

// What the fuzz targets share: a property check that reports what broke and
// stops the run (libFuzzer then keeps the input as a crash).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond, ...)                                                          \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
      ::kelvo::fuzz::Explain(__VA_ARGS__);                                             \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace kelvo::fuzz {

inline void Explain() {}
// Prints "  what: value" lines, bytes outside printable ASCII as \xNN.
template <typename... Rest>
void Explain(std::string_view what, const std::string& value, Rest&&... rest) {
  std::string shown;
  for (unsigned char c : value) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      shown += static_cast<char>(c);
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      shown += hex;
    }
  }
  std::fprintf(stderr, "  %.*s: %s\n", static_cast<int>(what.size()), what.data(), shown.c_str());
  Explain(rest...);
}

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes the first byte of the input as a selector, leaving the rest.
inline uint8_t TakeByte(std::string_view& text) {
  if (text.empty()) return 0;
  uint8_t b = static_cast<uint8_t>(text.front());
  text.remove_prefix(1);
  return b;
}

// Splits off the text up to the first NUL (all of it when there is none).
inline std::string_view TakeField(std::string_view& text) {
  size_t nul = text.find('\0');
  std::string_view field = text.substr(0, nul);
  text.remove_prefix(nul == std::string_view::npos ? text.size() : nul + 1);
  return field;
}

// A password the URL and proxy targets put into their inputs; it must never
// come out in a text.
inline constexpr std::string_view kPassword = "Pw0rdS3cr3t";

// Whether `text` holds none of the `forbidden` characters and not the
// password: such a field can stand in a URL without changing its shape.
inline bool Free(std::string_view text, std::string_view forbidden) {
  return text.find_first_of(forbidden) == std::string_view::npos &&
         text.find(kPassword) == std::string_view::npos;
}

}  // namespace kelvo::fuzz
