/*
 * Builds JSON text piece by piece, tracking just enough state to place commas, line breaks and
 * errors. A value first passes through BeforeValue, which settles the separator, and is then
 * appended to the shared output; Key does the same and sets a flag so that the value after it adds
 * no comma. Two stacks follow the open containers. An error does not stop the writing: the first
 * one is kept, chained calls go on, and Finish returns it in place of the text. DomValue walks a
 * parsed document and replays it through the same calls.
 */
#include "common/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>

namespace kelvo {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string& out, unsigned code) {
  out += "\\u";
  out += kHex[(code >> 12) & 0xF];
  out += kHex[(code >> 8) & 0xF];
  out += kHex[(code >> 4) & 0xF];
  out += kHex[code & 0xF];
}

// Length of the well-formed UTF-8 sequence starting at `i`, or 0 when the
// bytes there do not form one (overlong forms, surrogates and code points
// above U+10FFFF included). Sets `code` to the decoded code point.
std::size_t Utf8Sequence(std::string_view s, std::size_t i, unsigned& code) {
  auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  unsigned min;
  // 0xC0 and 0xC1 could only start overlong forms, so two-byte leads begin at 0xC2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    code = b0 & 0x1F;
    // The smallest code point that needs this length; a lower result means an overlong form. The
    // bytes E0 80 AF decode to 0x2F, which is below 0x800 and so rejected.
    min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    code = b0 & 0x0F;
    min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    code = b0 & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to len - 1 bytes past the lead.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    code = (code << 6) | (b & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

// Printable ASCII that is written as it is.
bool Plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of plain characters, most of any text, go in at once.
    std::size_t run = i;
    while (run < s.size() && Plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
          AppendUnicodeEscape(out, c);
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    unsigned code = 0;
    std::size_t len = Utf8Sequence(s, i, code);
    if (len == 0) {
      // Each byte that does not start a well-formed sequence is replaced.
      out += "\\ufffd";
      // Moving on by one byte, not by the length the lead promised, keeps what follows: C3
      // followed by '(' gives one replacement and then the parenthesis, while the cut sequence E2
      // 82 gives two replacements.
      ++i;
      continue;
    }
    if (code == 0x2028 || code == 0x2029) {
      // Line and paragraph separators break JavaScript string literals.
      AppendUnicodeEscape(out, code);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

// Lays out the shortest round-trip digits of a finite, non-zero double.
std::string FormatFinite(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::scientific);
  std::string_view sci(buf, ec == std::errc() ? static_cast<std::size_t>(end - buf) : 0);

  // sci reads [-]d[.ddd]e(+|-)xx
  std::string out;
  std::size_t pos = 0;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    pos = 1;
  }
  std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(pos, e_pos - pos);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // The sign is taken apart from the digits because std::from_chars accepts no leading plus.
  char exp_sign = sci[e_pos + 1];
  std::string_view exp_digits = sci.substr(e_pos + 2);
  int exponent = 0;
  std::from_chars(exp_digits.data(), exp_digits.data() + exp_digits.size(), exponent);
  if (exp_sign == '-') exponent = -exponent;

  double magnitude = std::fabs(value);
  // Both limits are tested on the value itself: 1e-6 is still written as 0.000001, and 1e21 is the
  // first to take an exponent.
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    const int count = static_cast<int>(digits.size());
    // All digits lie before the decimal point. For 1e20 the digits are "1" and the exponent is 20,
    // so 20 zeros follow and no point is written.
    if (exponent >= count - 1) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent - (count - 1)), '0');
    } else if (exponent >= 0) {
      // The point falls inside the digits. For 12345.678 the digits are 12345678 and the exponent
      // is 4, so five digits go before the point and three after it.
      out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
      out += '.';
      out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
      out += "0.";
      // For 0.000123 the scientific form is 1.23e-04, so three zeros stand between the point and
      // 123.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }

  out += mantissa;
  out += 'e';
  out += exp_sign;
  // std::to_chars writes at least two exponent digits, so the leading zeros are dropped here:
  // 1e-07 becomes 1e-7.
  std::size_t first = exp_digits.find_first_not_of('0');
  out += first == std::string_view::npos ? std::string_view("0") : exp_digits.substr(first);
  return out;
}

}  // namespace

std::string JsonQuote(std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  AppendQuoted(out, value);
  return out;
}

Result<std::string> JsonNumber(double value) {
  if (std::isnan(value)) return Fail("json: unsupported value: NaN");
  if (std::isinf(value))
    return Fail(value > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // Zero must be caught here, because its magnitude is below 1e-6 and FormatFinite would give it
  // an exponent. Negative zero also equals 0, so only the sign bit tells them apart.
  if (value == 0) return std::string(std::signbit(value) ? "-0" : "0");
  return FormatFinite(value);
}

Result<std::string> WriteJson(const nlohmann::json& value, std::string indent) {
  JsonWriter writer(std::move(indent));
  writer.Json(value);
  return writer.Finish();
}

Result<std::string> WriteJson(const nlohmann::ordered_json& value, std::string indent) {
  JsonWriter writer(std::move(indent));
  writer.Json(value);
  return writer.Finish();
}

JsonWriter::JsonWriter(std::string indent) : indent_(std::move(indent)) {}

// The depth is the number of open containers at the moment of the call, so callers must push or
// pop before calling it.
void JsonWriter::NewLine() {
  if (indent_.empty()) return;
  out_ += '\n';
  for (std::size_t i = 0; i < empty_.size(); ++i) out_ += indent_;
}

// Settles what stands between the previous output and the next key or value. After a key nothing
// is needed, as Key has already written the comma, the line break and the colon.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) {
    if (!out_.empty() && error_.empty()) error_ = "json: more than one top-level value";
    return;
  }
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  NewLine();
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  // Both stacks are pushed and popped together; BeforeValue relies on their having the same depth.
  empty_.push_back(true);
  open_.push_back('{');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  empty_.push_back(true);
  open_.push_back('[');
  return *this;
}

void JsonWriter::End(char open, char close) {
  // A key still waiting for its value also blocks the end. On a mismatch both stacks stay as they
  // are and nothing is written.
  if (open_.empty() || open_.back() != open || after_key_) {
    if (error_.empty()) error_ = std::string("json: unexpected '") + close + "'";
    return;
  }
  bool was_empty = empty_.back();
  empty_.pop_back();
  open_.pop_back();
  // The container has already been popped, so its closing bracket lines up with the line that
  // opened it. An empty one closes on the same line.
  if (!was_empty) NewLine();
  out_ += close;
}

JsonWriter& JsonWriter::EndObject() {
  End('{', '}');
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  End('[', ']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view key) {
  if (open_.empty() || open_.back() != '{' || after_key_) {
    if (error_.empty()) error_ = "json: key outside an object";
    return *this;
  }
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += indent_.empty() ? ":" : ": ";
  // Set only after BeforeValue, which would otherwise take the key itself for the value and leave
  // out its comma.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendQuoted(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  BeforeValue();
  auto text = JsonNumber(value);
  if (text) {
    out_ += *text;
  } else {
    // Keep the text well formed; Finish() reports the error anyway.
    out_ += "null";
    if (error_.empty()) error_ = text.error().Text();
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  // The text is neither checked nor indented again; it counts as one value for the commas around
  // it.
  out_ += json;
  return *this;
}

// Object members come in the order the object keeps them.
template <typename BasicJson>
JsonWriter& JsonWriter::DomValue(const BasicJson& value) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::null:
      return Null();
    case Type::boolean:
      return Bool(value.template get<bool>());
    case Type::number_integer:
      return Int(value.template get<int64_t>());
    // Signed and unsigned integers stay apart so that values above INT64_MAX, such as
    // 18446744073709551615, keep their digits.
    case Type::number_unsigned:
      return Uint(value.template get<uint64_t>());
    case Type::number_float:
      return Double(value.template get<double>());
    case Type::string:
      return String(value.template get_ref<const std::string&>());
    case Type::array:
      BeginArray();
      for (const auto& element : value) DomValue(element);
      return EndArray();
    case Type::object:
      BeginObject();
      for (const auto& [key, member] : value.items()) {
        Key(key);
        DomValue(member);
      }
      return EndObject();
    case Type::binary:
    case Type::discarded:
      break;
  }
  // Binary and discarded values have no JSON form. A null takes their place so the text stays well
  // formed, and the error makes Finish fail.
  BeforeValue();
  out_ += "null";
  if (error_.empty()) error_ = std::string("json: unsupported type: ") + value.type_name();
  return *this;
}

JsonWriter& JsonWriter::Json(const nlohmann::json& value) {
  // The object's members are kept in a std::map, already in ascending byte
  // order of their keys.
  return DomValue(value);
}

JsonWriter& JsonWriter::Json(const nlohmann::ordered_json& value) { return DomValue(value); }

Result<std::string> JsonWriter::Finish() const {
  // A recorded error goes before the check for open containers, since an earlier misuse is often
  // the reason they are still open.
  if (!error_.empty()) return Fail(error_);
  if (!open_.empty() || after_key_) return Fail("json: unfinished value");
  return out_;
}

}  // namespace kelvo
