/*
 * Turns message envelopes into JSON text and back, and gives typed access to the value and the
 * properties they carry. Decoding first tries a quick reader that walks the original text, and
 * hands whatever that one declines to a full reader built on a parsed document, which alone words
 * the errors. Both readers keep the exact text of an object value in value_obj, while a message
 * built here keeps it as RawJson in value; encoding accepts either form. The span helpers return
 * views into the input, so a reader copies what it keeps into the message before it returns.
 */
#include "bus/message.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "common/json_check.h"
#include "common/json_writer.h"
#include "common/uuid.h"

namespace kelvo::bus {
namespace {

using nlohmann::json;

constexpr std::string_view kDecodeFailed = "failed to decode message";
constexpr std::string_view kEncodeFailed = "failed to encode message";
constexpr size_t kNpos = std::string_view::npos;
// The envelope version of every message this system makes.
constexpr std::string_view kVersion = "1";

// Puts the same outer text around each detail, so a decoding failure reads alike whichever reader
// step found it.
Error DecodeError(std::string detail) {
  return Wrap(std::string(kDecodeFailed), Error(std::move(detail)));
}

// Default text form of a held value, as shown in the getters' errors: text as
// is, numbers in shortest form, lists as "[a b]", maps as "map[a:1 b:2]".

std::string ElementText(const std::string& v) { return v; }
std::string ElementText(int64_t v) { return std::to_string(v); }
std::string ElementText(double v) { return fmt::format("{}", v); }
std::string ElementText(bool v) { return v ? "true" : "false"; }

// std::visit needs an overload for every alternative of Value, so a new alternative must be added
// here and in ValueWriter. The text is for people only: elements are not quoted, and a list of "a
// b" and "c" shows as [a b c], just like a list of three.
struct ValueTextVisitor {
  std::string operator()(std::monostate) const { return "<nil>"; }
  std::string operator()(const std::string& v) const { return v; }
  std::string operator()(int64_t v) const { return ElementText(v); }
  std::string operator()(double v) const { return ElementText(v); }
  std::string operator()(bool v) const { return ElementText(v); }
  std::string operator()(const RawJson& v) const { return v.text; }

  template <typename T>
  std::string operator()(const std::vector<T>& list) const {
    std::string out = "[";
    bool first = true;
    for (const auto& element : list) {
      if (!first) out += ' ';
      first = false;
      out += ElementText(element);
    }
    return out + "]";
  }

  template <typename T>
  std::string operator()(const std::map<std::string, T>& map) const {
    std::string out = "map[";
    bool first = true;
    for (const auto& [key, element] : map) {
      if (!first) out += ' ';
      first = false;
      out += key;
      out += ':';
      out += ElementText(element);
    }
    return out + "]";
  }
};

std::string ValueText(const Value& value) { return std::visit(ValueTextVisitor{}, value); }

// Matches the held alternative exactly and converts nothing. With an int64 5 held, asking for a
// double fails with "wrong value type. expected float64, got 5". On success the caller gets a
// copy, independent of the message.
template <typename T>
Result<T> GetAs(const Value& value, std::string_view expected) {
  if (const T* held = std::get_if<T>(&value)) return *held;
  return Fail(fmt::format("wrong value type. expected {}, got {}", expected, ValueText(value)));
}

// Writing.

struct ValueWriter {
  // Borrowed from the caller, which has opened the envelope. Each call operator writes one
  // complete value, so the key must have been written just before.
  JsonWriter& w;

  void operator()(std::monostate) const { w.Null(); }
  void operator()(const std::string& v) const { w.String(v); }
  void operator()(int64_t v) const { w.Int(v); }
  void operator()(double v) const { w.Double(v); }
  void operator()(bool v) const { w.Bool(v); }
  void operator()(const RawJson& v) const { w.Raw(v.text); }

  // Elements have overloads of their own, limited to the four scalar types, so containers written
  // here are never nested.
  void Element(const std::string& v) const { w.String(v); }
  void Element(int64_t v) const { w.Int(v); }
  void Element(double v) const { w.Double(v); }
  void Element(bool v) const { w.Bool(v); }

  template <typename T>
  void operator()(const std::vector<T>& list) const {
    w.BeginArray();
    for (const auto& element : list) Element(element);
    w.EndArray();
  }

  template <typename T>
  void operator()(const std::map<std::string, T>& map) const {
    // std::map iterates in ascending key order, as peers expect.
    w.BeginObject();
    for (const auto& [key, element] : map) {
      w.Key(key);
      Element(element);
    }
    w.EndObject();
  }
};

// Raw JSON spans. The DOM parser loses the exact bytes of a value, which an
// "object" message must keep (and "str_map" / "str_array" keep the JSON text
// of members that are not strings), so these walk the original text. They run
// only over text the DOM parser has accepted, but still check every bound so
// that no input can make them read past the end. No recursion: nesting depth
// is a counter.

constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsJsonSpace(s[i])) ++i;
  return i;
}

// `i` is at an opening quote; returns the index after the closing quote.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return kNpos;
}

// Returns the index after the value starting at `i`.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return kNpos;
  if (s[i] == '"') return SkipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // The first pass sees the opening bracket and raises depth to 1, so the decrement below cannot
    // wrap under zero. Strings are skipped whole because they may hold brackets: in {"a":"}"},1
    // the brace at index 6 is ignored and the one at 8 closes the value, giving 9. Square and
    // curly brackets share one counter; that they pair up properly is left to the earlier syntax
    // check.
    size_t depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = SkipString(s, i);
        if (i == kNpos) return kNpos;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return kNpos;
  }
  const size_t start = i;
  while (i < s.size() && !IsJsonSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  // An empty span counts as a failure. Callers rely on this: they look at the first character of a
  // raw value without checking its length.
  return i == start ? kNpos : i;
}

// The text of a JSON string literal (quotes included), decoded.
std::optional<std::string> DecodeString(std::string_view literal) {
  // Without a backslash the decoded text is just what stands between the quotes, so the JSON
  // parser is needed only for literals with escapes.
  if (literal.size() >= 2 && literal.find('\\') == kNpos) {
    return std::string(literal.substr(1, literal.size() - 2));
  }
  // A literal the parser refuses must not throw out of the readers; it comes back as nullopt and
  // each caller decides what that means.
  try {
    json parsed = json::parse(literal);
    if (parsed.is_string()) return parsed.get<std::string>();
  } catch (const json::exception&) {
  }
  return std::nullopt;
}

// Calls fn(key, raw value) for each member of the object text `s`, in order.
template <typename Fn>
bool ForEachMember(std::string_view s, Fn&& fn) {
  // Members are reported as they are met, so fn may already have run for some of them when false
  // is returned. Callers must therefore drop whatever they gathered on false. Text after the
  // closing brace is not looked at.
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return false;
  i = SkipSpace(s, i + 1);
  if (i < s.size() && s[i] == '}') return true;
  while (i < s.size()) {
    // Also refuses a trailing comma: in {"a":1,} the scan stands at the closing brace here, not at
    // a quote.
    if (s[i] != '"') return false;
    const size_t key_end = SkipString(s, i);
    if (key_end == kNpos) return false;
    std::optional<std::string> key = DecodeString(s.substr(i, key_end - i));
    if (!key) return false;
    i = SkipSpace(s, key_end);
    if (i >= s.size() || s[i] != ':') return false;
    i = SkipSpace(s, i + 1);
    const size_t value_end = SkipValue(s, i);
    if (value_end == kNpos) return false;
    // The key is decoded, so an escaped spelling compares equal to the plain one. The value is a
    // view into s, without the white space around it, and is valid only as long as the text behind
    // s.
    fn(*key, s.substr(i, value_end - i));
    i = SkipSpace(s, value_end);
    if (i >= s.size()) return false;
    if (s[i] == '}') return true;
    if (s[i] != ',') return false;
    i = SkipSpace(s, i + 1);
  }
  return false;
}

// Calls fn(raw element) for each element of the array text `s`, in order.
template <typename Fn>
bool ForEachElement(std::string_view s, Fn&& fn) {
  size_t i = SkipSpace(s, 0);
  if (i >= s.size() || s[i] != '[') return false;
  i = SkipSpace(s, i + 1);
  if (i < s.size() && s[i] == ']') return true;
  while (i < s.size()) {
    // After a trailing comma the scan stands at the closing bracket, where SkipValue finds an
    // empty span and fails.
    const size_t value_end = SkipValue(s, i);
    if (value_end == kNpos) return false;
    fn(s.substr(i, value_end - i));
    i = SkipSpace(s, value_end);
    if (i >= s.size()) return false;
    if (s[i] == ']') return true;
    if (s[i] != ',') return false;
    i = SkipSpace(s, i + 1);
  }
  return false;
}

// The raw text of the top-level member `key`; of its last occurrence when it
// appears more than once, as the DOM parser keeps the last one too.
std::optional<std::string_view> FindRawMember(std::string_view document, std::string_view key) {
  // The parser skips a byte order mark by itself, but the scan expects the opening brace first, so
  // the mark has to go.
  if (document.starts_with(kUtf8Bom)) document.remove_prefix(kUtf8Bom.size());
  std::optional<std::string_view> found;
  const bool ok = ForEachMember(document, [&](const std::string& name, std::string_view raw) {
    if (name == key) found = raw;
  });
  // A match found before the scan failed is not used, since a later occurrence could have replaced
  // it.
  if (!ok) return std::nullopt;
  return found;
}

// A string member as its decoded text, any other member as its JSON text.
std::string RawText(std::string_view raw) {
  // For {"a":"x","b":[1, 2]} this gives x for a, and [1, 2] with its inner space for b. A string
  // that cannot be decoded falls through and keeps its literal, quotes included.
  if (!raw.empty() && raw.front() == '"') {
    if (std::optional<std::string> text = DecodeString(raw)) return *std::move(text);
  }
  return std::string(raw);
}

// Reading.

// A short description of a JSON value for error texts. Containers are named,
// not dumped: their text can be large and deeply nested.
std::string Describe(const json& value) {
  if (value.is_structured()) return value.type_name();
  // The replace handler makes dump substitute invalid UTF-8 instead of throwing, so describing a
  // bad value cannot raise an error of its own.
  std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);
  constexpr size_t kMax = 64;
  if (text.size() > kMax) {
    // text[cut] is the first byte to be dropped. If it is a UTF-8 continuation byte, the cut would
    // split a character, so it moves back to that character's lead byte. With a two-byte character
    // at 63 and 64, cut goes from 64 to 63 and the whole character is left out.
    size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    text += "...";
  }
  return text;
}

// nlohmann's texts start with "[json.exception.<kind>.<id>] ". A syntax
// error ends with "; last read: '<the token>'", which would quote the payload
// (a whole string, secrets and all, each control byte as eight characters):
// that part is dropped, the position stays.
std::string ExceptionText(const json::exception& e) {
  std::string_view text = e.what();
  if (text.starts_with("[json.exception.")) {
    const size_t end = text.find("] ");
    if (end != kNpos) text.remove_prefix(end + 2);
  }
  if (const size_t quoted = text.find("; last read: "); quoted != kNpos) {
    text = text.substr(0, quoted);
  }
  return std::string(text);
}

std::optional<int64_t> ReadInt(const json& value) {
  // nlohmann stores non-negative integers as unsigned, and is_number_integer is true for those
  // too, so the unsigned case has to be tested first. Otherwise 9223372036854775808, one above the
  // int64 maximum, would reach get<int64_t> and turn negative. Here it gives nullopt, as does a
  // number with a fraction such as 2.5.
  if (value.is_number_unsigned()) {
    const uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

// Whole numbers are accepted as well, so a float value sent as 3 reads as 3.0.
std::optional<double> ReadFloat(const json& value) {
  if (!value.is_number()) return std::nullopt;
  const double d = value.get<double>();
  if (!std::isfinite(d)) return std::nullopt;  // out of range, such as 1e400
  return d;
}

// A missing member or one of another type leaves the field as it was and raises no error, so only
// the value and the containers can make a message fail on their type.
void ReadStringMember(const json& doc, const char* key, std::string& field) {
  const auto it = doc.find(key);
  if (it != doc.end() && it->is_string()) field = it->get<std::string>();
}

// Reads a scalar kind; on failure `value` holds the kind's zero value.
std::optional<Error> ReadScalar(const json* val, std::string_view kind, Value& value) {
  // Tells an absent val from one of the wrong type or range; every scalar kind shares this
  // wording.
  auto mismatch = [&]() -> std::optional<Error> {
    if (val == nullptr) return DecodeError("val is missing");
    return DecodeError(fmt::format("val is not a valid {}: {}", kind, Describe(*val)));
  };
  if (kind == kValueTypeString || kind == kValueTypeBin) {
    // The zero value goes in before the check, so value holds the alternative that belongs to the
    // kind even when reading fails. The matching getter then still succeeds on a message delivered
    // with an error. Both text kinds are stored as plain strings, with no further decoding for the
    // second.
    value = std::string();
    if (val == nullptr || !val->is_string()) return mismatch();
    value = val->get<std::string>();
  } else if (kind == kValueTypeInt) {
    value = int64_t{0};
    std::optional<int64_t> v = val ? ReadInt(*val) : std::nullopt;
    if (!v) return mismatch();
    value = *v;
  } else if (kind == kValueTypeFloat) {
    value = 0.0;
    std::optional<double> v = val ? ReadFloat(*val) : std::nullopt;
    if (!v) return mismatch();
    value = *v;
  } else if (kind == kValueTypeBool) {
    value = false;
    if (val == nullptr || !val->is_boolean()) return mismatch();
    value = val->get<bool>();
  }
  return std::nullopt;
}

bool IsScalarKind(std::string_view kind) {
  return kind == kValueTypeString || kind == kValueTypeBin || kind == kValueTypeInt ||
         kind == kValueTypeFloat || kind == kValueTypeBool;
}

bool IsMapKind(std::string_view kind) {
  return kind == kValueTypeStrMap || kind == kValueTypeIntMap || kind == kValueTypeFloatMap ||
         kind == kValueTypeBoolMap;
}

bool IsArrayKind(std::string_view kind) {
  return kind == kValueTypeStrArray || kind == kValueTypeIntArray || kind == kValueTypeFloatArray ||
         kind == kValueTypeBoolArray;
}

// Reads a map kind; `val` is a JSON object and `raw` its text.
Status ReadMap(const json& val, std::string_view raw, std::string_view kind, Value& value) {
  if (kind == kValueTypeStrMap) {
    StrMap map;
    // Works on the raw text, not on val, because members that are not strings must keep their
    // exact JSON spelling. Assigning through map[key] lets the last of a repeated key win, as in
    // the parsed document.
    const bool ok = ForEachMember(
        raw, [&](const std::string& key, std::string_view member) { map[key] = RawText(member); });
    if (!ok) return Fail(DecodeError("cannot read val"));
    value = std::move(map);
  } else if (kind == kValueTypeIntMap) {
    IntMap map;
    // A member of the wrong type or out of range becomes zero instead of failing the message:
    // {"a":1,"b":"x"} gives a=1 and b=0.
    for (const auto& [key, member] : val.items()) map[key] = ReadInt(member).value_or(0);
    value = std::move(map);
  } else if (kind == kValueTypeFloatMap) {
    FloatMap map;
    for (const auto& [key, member] : val.items()) map[key] = ReadFloat(member).value_or(0.0);
    value = std::move(map);
  } else {
    BoolMap map;
    // The type test must come first, since get<bool> throws on a value that is not a boolean. Such
    // members read as false.
    for (const auto& [key, member] : val.items())
      map[key] = member.is_boolean() && member.get<bool>();
    value = std::move(map);
  }
  return Ok();
}

// Reads an array kind; `val` is a JSON array and `raw` its text.
Status ReadArray(const json& val, std::string_view raw, std::string_view kind, Value& value) {
  if (kind == kValueTypeStrArray) {
    StrArray list;
    const bool ok =
        ForEachElement(raw, [&](std::string_view element) { list.push_back(RawText(element)); });
    if (!ok) return Fail(DecodeError("cannot read val"));
    value = std::move(list);
  } else if (kind == kValueTypeIntArray) {
    IntArray list;
    // A bad element becomes 0 and is not dropped, so the list keeps its length and the other
    // elements their positions: [1,"x",3] gives 1, 0, 3.
    for (const json& element : val) list.push_back(ReadInt(element).value_or(0));
    value = std::move(list);
  } else if (kind == kValueTypeFloatArray) {
    FloatArray list;
    for (const json& element : val) list.push_back(ReadFloat(element).value_or(0.0));
    value = std::move(list);
  } else {
    BoolArray list;
    for (const json& element : val) list.push_back(element.is_boolean() && element.get<bool>());
    value = std::move(list);
  }
  return Ok();
}

// "props", "tags" and "storage": absent or null leave the field absent.
Status ReadProps(const json& doc, VexaMessage& msg) {
  const auto it = doc.find("props");
  // An empty object is not the same as an absent one: {} yields present but empty properties,
  // which are encoded as {} again, while an absent field is encoded as null.
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_object()) return Fail(DecodeError("props is not a JSON object"));
  Props props;
  for (const auto& [key, member] : it->items()) {
    if (!member.is_string()) {
      return Fail(DecodeError(fmt::format("property {} is not a string", key)));
    }
    props[key] = member.get<std::string>();
  }
  // Assigned only once every member has passed, so a failure leaves no half-filled properties in
  // the message.
  msg.properties = std::move(props);
  return Ok();
}

Status ReadTags(const json& doc, VexaMessage& msg) {
  const auto it = doc.find("tags");
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_array()) return Fail(DecodeError("tags is not a JSON array"));
  Tags tags;
  for (const json& tag : *it) {
    // Unlike the elements of a value list, a tag of the wrong type refuses the whole message.
    if (!tag.is_string()) return Fail(DecodeError("tags holds a value that is not a string"));
    tags.push_back(tag.get<std::string>());
  }
  msg.tags = std::move(tags);
  return Ok();
}

Status ReadStorage(const json& doc, VexaMessage& msg) {
  const auto it = doc.find("storage");
  if (it == doc.end() || it->is_null()) return Ok();
  if (!it->is_object()) return Fail(DecodeError("storage is not a JSON object"));
  Storage storage;
  // Each JSON key is paired with the address of the field it fills, so both follow the same rules.
  // Other keys in the object are ignored.
  for (const auto& [key, field] :
       {std::pair{"strategy", &storage.strategy}, std::pair{"sub_value", &storage.sub_value}}) {
    const auto member = it->find(key);
    // A null or missing key leaves its field at the default, while the storage itself still counts
    // as present.
    if (member == it->end() || member->is_null()) continue;
    if (!member->is_string()) {
      return Fail(DecodeError(fmt::format("storage {} is not a string", key)));
    }
    *field = member->get<std::string>();
  }
  msg.storage = std::move(storage);
  return Ok();
}

}  // namespace

// Props

std::optional<std::string> Props::GetStringValue(const std::string& key) const {
  const auto it = find(key);
  if (it == end()) return std::nullopt;
  return it->second;
}

Result<std::optional<int64_t>> Props::GetIntValue(const std::string& key) const {
  const auto it = find(key);
  // An absent property is a success with an empty optional; only a present text that cannot be
  // read is an error. The float and bool getters below make the same distinction.
  if (it == end()) return std::optional<int64_t>();
  // Decimal digits with an optional sign; nothing else, not even spaces.
  std::string_view text = it->second;
  // std::from_chars accepts a minus sign but no plus, so a leading plus is taken off by hand.
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  int64_t v = 0;
  // Without this check "+-5" would lose its plus and then parse as -5. It also refuses an empty
  // text and a lone "+".
  const bool sign_ok = !text.empty() && (text.front() != '-' || !plus);
  const auto [end_ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The parser stops at the first character it cannot use, so "12a" yields 12 without an error
  // code; comparing end_ptr with the end of the text is what refuses it. Numbers beyond int64 set
  // ec.
  if (!sign_ok || ec != std::errc() || end_ptr != text.data() + text.size()) {
    return Fail(
        fmt::format("property {} has wrong value type. expected int, got {}", key, it->second));
  }
  return std::optional<int64_t>(v);
}

Result<std::optional<double>> Props::GetFloatValue(const std::string& key) const {
  const auto it = find(key);
  if (it == end()) return std::optional<double>();
  // The whole text must be a decimal number with an optional sign, fraction
  // and exponent ("1e3", "-0.5", ".5", "+2"). Infinities, NaN and numbers out
  // of range are refused: no property of this system can use them.
  std::string_view text = it->second;
  const bool plus = text.starts_with('+');
  if (plus) text.remove_prefix(1);
  double v = 0;
  const bool sign_ok = !text.empty() && (text.front() != '-' || !plus);
  const auto [end_ptr, ec] =
      std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // std::from_chars also reads "inf" and "nan" without an error, so the finite test is needed
  // besides the error code.
  if (!sign_ok || ec != std::errc() || end_ptr != text.data() + text.size() || !std::isfinite(v)) {
    return Fail(
        fmt::format("property {} has wrong value type. expected float, got {}", key, it->second));
  }
  return std::optional<double>(v);
}

Result<std::optional<bool>> Props::GetBoolValue(const std::string& key) const {
  const auto it = find(key);
  if (it == end()) return std::optional<bool>();
  const std::string& text = it->second;
  // Only these exact spellings count. Mixed case such as "tRUE", or words such as "yes", end in
  // the error below.
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return std::optional<bool>(true);
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return std::optional<bool>(false);
  }
  return Fail(fmt::format("property {} has wrong value type. expected bool, got {}", key, text));
}

// VexaMessage

Result<std::string> VexaMessage::SerializeToJson() const {
  // Raw values go out unchanged, so they must be JSON themselves: a broken
  // value would otherwise break the whole envelope for every receiver.
  std::string quoted_obj;
  // A view, not a copy: it points into value, value_obj or quoted_obj. That is why quoted_obj is
  // declared outside the branches, to outlive the one that fills it.
  std::optional<std::string_view> raw;
  if (const RawJson* r = std::get_if<RawJson>(&value)) {
    raw = r->text;
  } else if (std::holds_alternative<std::monostate>(value) && value_type == kValueTypeObject) {
    // value_obj holds a string's inner text with its escapes still in place, as the readers cut
    // off only the quotes. Putting the quotes back restores the literal; escaping it again would
    // double every backslash.
    if (value_obj_is_string) {
      quoted_obj = "\"" + value_obj + "\"";
      // If value_obj is empty and not a string, raw stays unset, and the monostate is written as
      // null further down.
      raw = quoted_obj;
    } else if (!value_obj.empty()) {
      raw = value_obj;
    }
  }
  if (raw && !IsJson(*raw)) {
    return Fail(std::string(kEncodeFailed), Error("val is not valid JSON"));
  }

  JsonWriter w;
  w.BeginObject();
  w.Key("type").String(type);
  w.Key("serv").String(service);
  w.Key("val_t").String(value_type);
  w.Key("val");
  if (raw) {
    w.Raw(*raw);
  } else {
    std::visit(ValueWriter{w}, value);
  }
  // Absent tags and properties are written as null, so both keys are always there, while an absent
  // storage leaves its key out altogether.
  w.Key("tags");
  if (tags) {
    w.BeginArray();
    for (const std::string& tag : *tags) w.String(tag);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("props");
  if (properties) {
    w.BeginObject();
    for (const auto& [key, prop] : *properties) w.Key(key).String(prop);
    w.EndObject();
  } else {
    w.Null();
  }
  if (storage) {
    w.Key("storage").BeginObject();
    // Empty parts are left out, so a storage with neither part is encoded as {} and decodes as
    // present with both fields at their defaults.
    if (!storage->strategy.empty()) w.Key("strategy").String(storage->strategy);
    if (!storage->sub_value.empty()) w.Key("sub_value").String(storage->sub_value);
    w.EndObject();
  }
  w.Key("ver").String(version);
  w.Key("corid").String(correlation_id);
  // The reply topic, the source and the topic appear only when set. The other text members are
  // written even when empty.
  if (!response_to_topic.empty()) w.Key("resp_to").String(response_to_topic);
  if (!source.empty()) w.Key("src").String(source);
  w.Key("ctime").String(creation_time);
  w.Key("uid").String(uid);
  if (!topic.empty()) w.Key("topic").String(topic);
  w.EndObject();

  // The writer calls above are not checked one by one; an error it reports comes out here and is
  // wrapped in the encode text.
  Result<std::string> out = w.Finish();
  if (!out) return Fail(std::string(kEncodeFailed), out.error());
  return out;
}

// Nothing checks that kind fits the alternative in v, so the caller must keep the two in step:
// receivers read val by the kind. value_obj is left alone, which does no harm to encoding, as it
// is used only while value is monostate and the kind is object.
VexaMessage& VexaMessage::SetValue(Value v, std::string kind) {
  value = std::move(v);
  value_type = std::move(kind);
  return *this;
}

// Creates the map on first use. An existing key is overwritten.
VexaMessage& VexaMessage::WithProperty(std::string key, std::string prop) {
  if (!properties) properties.emplace();
  (*properties)[std::move(key)] = std::move(prop);
  return *this;
}

// Appends in call order and keeps duplicates.
VexaMessage& VexaMessage::WithTag(std::string tag) {
  if (!tags) tags.emplace();
  tags->push_back(std::move(tag));
  return *this;
}

// Replaces a storage set earlier as a whole, so an empty sub_value also clears the old one.
VexaMessage& VexaMessage::WithStorageStrategy(std::string strategy, std::string sub_value) {
  storage = Storage{std::move(strategy), std::move(sub_value)};
  return *this;
}

// The getters go by what value holds and do not look at value_type. A decoded object message keeps
// its text in value_obj and leaves value untouched, so these do not return it.
Result<std::string> VexaMessage::GetStringValue() const {
  return GetAs<std::string>(value, "string");
}
Result<int64_t> VexaMessage::GetIntValue() const { return GetAs<int64_t>(value, "int64"); }
Result<double> VexaMessage::GetFloatValue() const { return GetAs<double>(value, "float64"); }
Result<bool> VexaMessage::GetBoolValue() const { return GetAs<bool>(value, "bool"); }
Result<StrArray> VexaMessage::GetStrArrayValue() const {
  return GetAs<StrArray>(value, "[]string");
}
Result<IntArray> VexaMessage::GetIntArrayValue() const { return GetAs<IntArray>(value, "[]int64"); }
Result<FloatArray> VexaMessage::GetFloatArrayValue() const {
  return GetAs<FloatArray>(value, "[]float64");
}
Result<BoolArray> VexaMessage::GetBoolArrayValue() const {
  return GetAs<BoolArray>(value, "[]bool");
}
Result<StrMap> VexaMessage::GetStrMapValue() const {
  return GetAs<StrMap>(value, "map[string]string");
}
Result<IntMap> VexaMessage::GetIntMapValue() const {
  return GetAs<IntMap>(value, "map[string]int64");
}
Result<FloatMap> VexaMessage::GetFloatMapValue() const {
  return GetAs<FloatMap>(value, "map[string]float64");
}
Result<BoolMap> VexaMessage::GetBoolMapValue() const {
  return GetAs<BoolMap>(value, "map[string]bool");
}

// Constructors

VexaMessage NewMessage(std::string type, std::string service, std::string value_type, Value value,
                       std::optional<Props> props, std::optional<Tags> tags,
                       const VexaMessage* request) {
  VexaMessage msg;
  msg.type = std::move(type);
  msg.service = std::move(service);
  msg.value_type = std::move(value_type);
  msg.value = std::move(value);
  msg.tags = std::move(tags);
  msg.properties = std::move(props);
  msg.version = std::string(kVersion);
  // The time and the uid are taken anew on each call, so two messages built from the same
  // arguments still differ.
  msg.creation_time = FormatTimeMillisLocal(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
  msg.uid = NewUuid();
  // A reply carries the request's uid, not the request's own correlation id, so each reply points
  // at the message it answers directly. The uid is copied, and request need not outlive the call.
  // With a null request the field keeps its default.
  if (request != nullptr) msg.correlation_id = request->uid;
  return msg;
}

// This and the constructors below pair a kind with the alternative that its getter and the encoder
// expect, which spares callers from matching them by hand.
VexaMessage NewStringMessage(std::string type, std::string service, std::string value,
                             std::optional<Props> props, std::optional<Tags> tags,
                             const VexaMessage* request) {
  return NewMessage(std::move(type), std::move(service), std::string(kValueTypeString),
                    std::move(value), std::move(props), std::move(tags), request);
}

VexaMessage NewFloatMessage(std::string type, std::string service, double value,
                            std::optional<Props> props, std::optional<Tags> tags,
                            const VexaMessage* request) {
  return NewMessage(std::move(type), std::move(service), std::string(kValueTypeFloat), value,
                    std::move(props), std::move(tags), request);
}

VexaMessage NewFloatMapMessage(std::string type, std::string service, FloatMap value,
                               std::optional<Props> props, std::optional<Tags> tags,
                               const VexaMessage* request) {
  return NewMessage(std::move(type), std::move(service), std::string(kValueTypeFloatMap),
                    std::move(value), std::move(props), std::move(tags), request);
}

// The text goes into value as RawJson, not into value_obj, where decoding puts it. It is not
// checked here: text that is not JSON shows up as an error only in SerializeToJson.
VexaMessage NewObjectMessage(std::string type, std::string service, RawJson value,
                             std::optional<Props> props, std::optional<Tags> tags,
                             const VexaMessage* request) {
  return NewMessage(std::move(type), std::move(service), std::string(kValueTypeObject),
                    std::move(value), std::move(props), std::move(tags), request);
}

// Holds monostate, which the encoder writes as null.
VexaMessage NewNullMessage(std::string type, std::string service, std::optional<Props> props,
                           std::optional<Tags> tags, const VexaMessage* request) {
  return NewMessage(std::move(type), std::move(service), std::string(kValueTypeNull),
                    std::monostate{}, std::move(props), std::move(tags), request);
}

// Reading

namespace {

// The top-level members an envelope is read from.
enum Member : size_t {
  // The order matters. These values index kMemberNames, and the text members from kType to kVer
  // also index the field table in ReadQuickly, so a new text member has to go into all three at
  // the same place, no later than kVer.
  kType,
  kServ,
  kValT,
  kUid,
  kCorid,
  kCtime,
  kRespTo,
  kSrc,
  kTopic,
  kVer,
  kVal,
  kProps,
  kTags,
  kStorage,
  // Not a member: as the last enumerator it equals the number of those before it and sizes the
  // arrays.
  kMemberCount
};
constexpr std::array<std::string_view, kMemberCount> kMemberNames = {
    "type", "serv",  "val_t", "uid", "corid", "ctime", "resp_to",
    "src",  "topic", "ver",   "val", "props", "tags",  "storage"};
using RawMembers = std::array<std::optional<std::string_view>, kMemberCount>;

// front() needs a text that is not empty, which holds for the spans found by SkipValue.
bool IsStringText(std::optional<std::string_view> raw) { return raw && raw->front() == '"'; }
// A missing member counts as null, as it does in the full reader.
bool IsNullText(std::optional<std::string_view> raw) { return !raw || *raw == "null"; }

// The decoded text of a member that is a string; false for anything else.
bool ReadStringText(std::optional<std::string_view> raw, std::string& out) {
  // out is written only on success, so a failed read leaves the target as it was.
  if (!IsStringText(raw)) return false;
  std::optional<std::string> text = DecodeString(*raw);
  if (!text) return false;
  out = *std::move(text);
  return true;
}

// Fills in a value of the kinds commands and reports mostly carry; false for
// the other kinds and for any value the full reader would refuse.
bool ReadValueText(std::string_view kind, std::optional<std::string_view> raw, VexaMessage& msg) {
  // False does not mean the message is bad, only that the full reader must decide. Fields may be
  // partly filled by then, which does not matter because the caller drops the message.
  if (kind == kValueTypeString || kind == kValueTypeBin) {
    std::string text;
    if (!ReadStringText(raw, text)) return false;
    msg.value = std::move(text);
  } else if (kind == kValueTypeBool) {
    // Comparing an empty optional with a text gives unequal, so a missing val is refused here too
    // and *raw below is sound.
    if (raw != "true" && raw != "false") return false;
    msg.value = *raw == "true";
  } else if (kind == kValueTypeObject) {
    if (!raw) return false;
    if (raw->front() == '"') {
      // Cuts off the quotes but does not decode: a literal "a\nb" is kept with its backslash and
      // n, the form SerializeToJson needs to rebuild it.
      msg.value_obj = std::string(raw->substr(1, raw->size() - 2));
      msg.value_obj_is_string = true;
    } else {
      msg.value_obj = std::string(*raw);
    }
  } else if (kind == kValueTypeStrMap) {
    if (!raw || raw->front() != '{') return false;
    StrMap map;
    const bool ok = ForEachMember(
        *raw, [&](const std::string& key, std::string_view member) { map[key] = RawText(member); });
    if (!ok) return false;
    msg.value = std::move(map);
  } else if (IsScalarKind(kind) || IsMapKind(kind) || IsArrayKind(kind)) {
    // Numbers, the other maps and all arrays go to the full reader. A kind that none of the lists
    // knows passes as a success with value untouched, and the full reader does not refuse it
    // either.
    return false;
  }
  return true;
}

bool ReadPropsText(std::optional<std::string_view> raw, VexaMessage& msg) {
  if (IsNullText(raw)) return true;
  if (raw->front() != '{') return false;
  Props props;
  bool strings = true;
  const bool ok = ForEachMember(*raw, [&](const std::string& key, std::string_view member) {
    // After the first member that is not a string the && stops further decoding. The entry that
    // props[key] may have created goes away with the local map when the function returns false.
    strings = strings && ReadStringText(member, props[key]);
  });
  if (!ok || !strings) return false;
  msg.properties = std::move(props);
  return true;
}

bool ReadTagsText(std::optional<std::string_view> raw, VexaMessage& msg) {
  if (IsNullText(raw)) return true;
  if (raw->front() != '[') return false;
  Tags tags;
  bool strings = true;
  const bool ok = ForEachElement(*raw, [&](std::string_view element) {
    // The slot is added before it is filled, so a failed element leaves an empty tag behind, but
    // only in the local list, which is then dropped.
    strings = strings && ReadStringText(element, tags.emplace_back());
  });
  if (!ok || !strings) return false;
  msg.tags = std::move(tags);
  return true;
}

bool ReadStorageText(std::optional<std::string_view> raw, VexaMessage& msg) {
  if (IsNullText(raw)) return true;
  if (raw->front() != '{') return false;
  std::optional<std::string_view> strategy;
  std::optional<std::string_view> sub_value;
  const bool ok = ForEachMember(*raw, [&](const std::string& key, std::string_view member) {
    // Only the spans are noted during the scan and decoded afterwards, so with a repeated key just
    // the last one counts, even if an earlier one has the wrong type.
    if (key == "strategy") strategy = member;
    if (key == "sub_value") sub_value = member;
  });
  if (!ok) return false;
  Storage storage;
  for (const auto& [member, field] :
       {std::pair{strategy, &storage.strategy}, std::pair{sub_value, &storage.sub_value}}) {
    if (!IsNullText(member) && !ReadStringText(member, *field)) return false;
  }
  msg.storage = std::move(storage);
  return true;
}

}  // namespace

namespace detail {

// Reads common envelopes without building a parsed document. It returns a message without an error
// or nothing at all; any doubt, including every real error, ends in nullopt and the full reader.
// What it does accept is final, so it must read it just as ReadFully would.
std::optional<DecodedMessage> ReadQuickly(std::string_view bytes) {
  // Must come first: the span helpers do not check syntax in full, for example the spelling of
  // numbers and literals.
  if (!IsJson(bytes)) return std::nullopt;
  std::string_view document = bytes;
  if (document.starts_with(kUtf8Bom)) document.remove_prefix(kUtf8Bom.size());
  // The last of a repeated member counts, as in the full reader.
  RawMembers raw;
  const bool ok = ForEachMember(document, [&](const std::string& key, std::string_view value) {
    for (size_t m = 0; m < kMemberCount; ++m) {
      if (key == kMemberNames[m]) {
        // Assigning again on a repeated name keeps the last one. Names outside the table match
        // nothing and are skipped.
        raw[m] = value;
        break;
      }
    }
  });
  // Without a kind in text form the full reader takes over, since it words the error for that.
  if (!ok || !IsStringText(raw[kValT])) return std::nullopt;

  auto msg = std::make_shared<VexaMessage>();
  // Indexed by Member from kType to kVer, so the order must match the enum.
  std::string* const fields[] = {
      &msg->type,           &msg->service,       &msg->value_type,        &msg->uid,
      &msg->correlation_id, &msg->creation_time, &msg->response_to_topic, &msg->source,
      &msg->topic,          &msg->version};
  for (size_t m = kType; m <= kVer; ++m) {
    // A member that is not a string is passed over and keeps its default, as ReadStringMember
    // does. Only a string that fails to decode gives up the quick path.
    if (IsStringText(raw[m]) && !ReadStringText(raw[m], *fields[m])) return std::nullopt;
  }
  // Has to follow the loop above, because value_type, which selects how val is read, is filled
  // there.
  if (!ReadValueText(msg->value_type, raw[kVal], *msg) || !ReadPropsText(raw[kProps], *msg) ||
      !ReadStorageText(raw[kStorage], *msg) || !ReadTagsText(raw[kTags], *msg)) {
    return std::nullopt;
  }
  return DecodedMessage{std::move(msg), std::nullopt};
}

// Reads from a parsed document and returns to the original text only where exact spelling counts.
// Depending on the failure, the result carries an error alone or a message together with an error.
DecodedMessage ReadFully(std::string_view bytes) {
  DecodedMessage out;
  json doc;
  try {
    doc = json::parse(bytes.begin(), bytes.end());
  } catch (const json::exception& e) {
    // Nothing could be read, but the caller still gets an empty message object beside the error.
    out.message = std::make_shared<VexaMessage>();
    out.error = DecodeError(ExceptionText(e));
    return out;
  }
  if (!doc.is_object()) {
    out.message = std::make_shared<VexaMessage>();
    out.error = DecodeError(fmt::format("payload is a JSON {}, not an object", doc.type_name()));
    return out;
  }

  auto msg = std::make_shared<VexaMessage>();
  ReadStringMember(doc, "type", msg->type);
  ReadStringMember(doc, "serv", msg->service);
  ReadStringMember(doc, "val_t", msg->value_type);
  ReadStringMember(doc, "uid", msg->uid);
  ReadStringMember(doc, "corid", msg->correlation_id);
  ReadStringMember(doc, "ctime", msg->creation_time);
  ReadStringMember(doc, "resp_to", msg->response_to_topic);
  ReadStringMember(doc, "src", msg->source);
  ReadStringMember(doc, "topic", msg->topic);
  ReadStringMember(doc, "ver", msg->version);

  // Kept aside instead of returned at once: after a missing kind or a bad scalar the rest is still
  // read, and the caller gets the filled message along with the error.
  std::optional<Error> error;
  const auto val_t = doc.find("val_t");
  if (val_t == doc.end() || !val_t->is_string()) error = DecodeError("val_t is missing");

  // A view into msg->value_type, so that field must not change while kind is in use.
  const std::string_view kind = msg->value_type;
  const auto val_it = doc.find("val");
  // Null means that the key is absent. A val of JSON null gives a valid pointer to a null value,
  // so "missing" and "wrong type" get different errors.
  const json* val = val_it == doc.end() ? nullptr : &*val_it;

  if (IsScalarKind(kind)) {
    error = ReadScalar(val, kind, msg->value);
  } else if (kind == kValueTypeObject) {
    if (val == nullptr) {
      error = DecodeError("val is missing");
    } else if (std::optional<std::string_view> raw = FindRawMember(bytes, "val")) {
      // Here raw is known to be a string literal with both quotes, so taking two from its size
      // cannot wrap. The escapes stay in, as in the quick reader.
      if (val->is_string()) {
        msg->value_obj = std::string(raw->substr(1, raw->size() - 2));
        msg->value_obj_is_string = true;
      } else {
        msg->value_obj = std::string(*raw);
      }
    } else {
      error = DecodeError("cannot read val");
    }
  } else if (IsMapKind(kind) || IsArrayKind(kind)) {
    const bool is_map = IsMapKind(kind);
    // ReadMap and ReadArray count on the right container type, so it is settled here. This failure
    // and the ones below return at once without setting out.message, unlike a bad scalar.
    if (val == nullptr || (is_map ? !val->is_object() : !val->is_array())) {
      out.error =
          DecodeError(fmt::format("val of {} is not a JSON {}", kind, is_map ? "object" : "array"));
      return out;
    }
    std::string_view raw;
    // Only the two string kinds need the original text. The others read the parsed document, and
    // raw stays empty for them.
    if (kind == kValueTypeStrMap || kind == kValueTypeStrArray) {
      std::optional<std::string_view> found = FindRawMember(bytes, "val");
      if (!found) {
        out.error = DecodeError("cannot read val");
        return out;
      }
      raw = *found;
    }
    Status read =
        is_map ? ReadMap(*val, raw, kind, msg->value) : ReadArray(*val, raw, kind, msg->value);
    if (!read) {
      out.error = read.error();
      return out;
    }
  }

  // All three share one signature and run in this order; the first failure ends the reading, and
  // its error is the one returned.
  for (Status (*read)(const json&, VexaMessage&) : {&ReadProps, &ReadStorage, &ReadTags}) {
    if (Status s = read(doc, *msg); !s) {
      out.error = s.error();
      return out;
    }
  }

  out.message = std::move(msg);
  // May still hold a problem with the kind or the value from above, delivered beside the message.
  out.error = std::move(error);
  return out;
}

}  // namespace detail

// The fallback parses the same bytes from the start, so nothing the quick reader did before it
// gave up carries over.
DecodedMessage NewMessageFromBytes(std::string_view bytes) {
  if (std::optional<DecodedMessage> quick = detail::ReadQuickly(bytes)) return *std::move(quick);
  return detail::ReadFully(bytes);
}

}  // namespace kelvo::bus
