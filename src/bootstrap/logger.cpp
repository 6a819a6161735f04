/*
 * Turns log entries into single lines, coloured text or JSON, and sends them to standard error or
 * a rotating file. InitializeLogger chooses format and destination and installs a LineSink holding
 * both; each entry then passes through its Write to one formatter and on to the Output. The
 * formatters have overloads taking a fixed UTC offset, which make the result independent of the
 * machine's time zone. The UTF-8 helpers serve the text format, for quoting field values and for
 * measuring the message.
 */
#include "bootstrap/logger.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <utility>

#include "bootstrap/civil_time.h"
#include "common/json_writer.h"
#include "common/timestamp.h"

namespace kelvo::bootstrap {
namespace {

// Shorter messages are padded to this many characters so that the fields line up; longer ones are
// not cut.
constexpr size_t kMessageWidth = 44;

// Returns ANSI foreground colours: 31 red, 33 yellow, 36 cyan, 37 white.
int LevelColour(log::Level level) {
  switch (level) {
    case log::Level::kPanic:
    case log::Level::kFatal:
    case log::Level::kError:
      return 31;
    case log::Level::kWarn:
      return 33;
    case log::Level::kInfo:
      return 36;
    case log::Level::kDebug:
    case log::Level::kTrace:
      return 37;
  }
  // Reached only by a value that is none of the enumerators.
  return 37;
}

TimePoint EntryTime(const log::Entry& entry) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(entry.time);
}

// Date, `separator`, clock time, then up to three fractional digits with
// trailing zeros (and a bare point) dropped.
std::string FormatTime(TimePoint t, std::chrono::seconds utc_offset, char separator) {
  CivilTime c = ToCivil(t, utc_offset);
  std::string out = fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month, c.day,
                                separator, c.hour, c.minute, c.second);
  if (c.millisecond != 0) {
    // Padding to three digits keeps the place value: 7 ms becomes .007 and 120 ms becomes .12. As
    // the value is not zero, the trimming stops before the string is empty.
    std::string fraction = fmt::format("{:03}", c.millisecond);
    while (fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  return out;
}

// Characters a text value may hold without quotes. A space, an equals sign or a non-ASCII byte
// makes AppendValue quote the whole value.
bool IsBareChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '/' || c == '@' || c == '^' || c == '+';
}

// Length of the UTF-8 sequence starting at s[i] and its code point, or 0 when
// the bytes there do not form a valid sequence.
size_t DecodeRune(std::string_view s, size_t i, char32_t& rune) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  // The smallest code point that needs a sequence of this length, used below to reject overlong
  // forms.
  char32_t min;
  if (b0 < 0x80) {
    rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, rune = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, rune = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte in first place, or a byte from 0xF8 up, cannot start a sequence.
    return 0;
  }
  // A sequence cut off by the end of the text is invalid; checking here keeps the loop inside the
  // view.
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xE9. On failure rune
    // may hold a partial value, so callers test the length first.
    rune = (rune << 6) | (b & 0x3F);
  }
  // C0 AF, for example, decodes to 0x2F, below the 0x80 minimum for two bytes. Surrogates and
  // values past the Unicode range fail too.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return 0;
  return len;
}

// A double-quoted text with backslash escapes: quotes, backslashes and
// control characters are escaped, invalid UTF-8 bytes written as \xHH,
// other characters kept.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    char32_t r = 0;
    size_t len = DecodeRune(s, i, r);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Skips one byte only, so decoding resumes at the next: C3 41 gives \xc3 followed by A.
      ++i;
      continue;
    }
    i += len;
    // In these cases continue moves on to the next character of the outer loop; only the default
    // case reaches the range checks below.
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if ((r >= 0x80 && r < 0xA0) || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      // i has already moved past the sequence, so its bytes start at i - len.
      out.append(s.substr(i - len, len));
    }
  }
  out += '"';
  return out;
}

void AppendValue(std::string& out, std::string_view value) {
  // One character outside the bare set quotes the value as a whole. An empty value adds nothing,
  // leaving "key=" in the line.
  for (char c : value) {
    if (!IsBareChar(c)) {
      out += Quote(value);
      return;
    }
  }
  out += value;
}

// Characters (code points) in a UTF-8 text; invalid bytes count one each.
size_t TextWidth(std::string_view s) {
  size_t width = 0;
  for (size_t i = 0; i < s.size(); ++width) {
    char32_t r;
    size_t len = DecodeRune(s, i, r);
    i += len == 0 ? 1 : len;
  }
  return width;
}

// Accepts the integer syntax of JSON, because FormatJsonLine copies a match unquoted: "-12" and
// "0" pass, while "007", "+1", "1.5", "-" and an empty text do not. Length is not limited.
bool IsInteger(std::string_view s) {
  if (s.starts_with('-')) s.remove_prefix(1);
  if (s.empty() || (s.size() > 1 && s[0] == '0')) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    // write may take only part of the text, so the loop goes on with the rest and repeats a call
    // interrupted by a signal. Other errors drop the remainder, as there is nowhere left to report
    // them.
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Where formatted lines go.
class Output {
 public:
  virtual ~Output() = default;
  virtual Status Write(std::string_view line) = 0;
};

class StderrOutput : public Output {
 public:
  Status Write(std::string_view line) override {
    // Reports success whatever happened, so LineSink does not answer a failed write to standard
    // error with another one.
    WriteStderr(line);
    return Ok();
  }
};

class FileOutput : public Output {
 public:
  FileOutput(std::string path, RotatingFileOptions options) : file_(std::move(path), options) {}
  Status Write(std::string_view line) override { return file_.Write(line); }

 private:
  RotatingFile file_;
};

// Formats each entry as one line and writes it; the logger calls it under
// its lock, so lines never interleave.
class LineSink : public log::Sink {
 public:
  LineSink(bool json, std::unique_ptr<Output> output) : json_(json), output_(std::move(output)) {}

  void Write(const log::Entry& entry) override {
    std::string line = json_ ? FormatJsonLine(entry) : FormatTextLine(entry);
    // A failed write loses this line but not the program: the reason goes to standard error and
    // later entries are still tried.
    if (Status st = output_->Write(line); !st) {
      WriteStderr(fmt::format("Failed to write to log, {}\n", st.error().Text()));
    }
  }

 private:
  const bool json_;
  const std::unique_ptr<Output> output_;
};

}  // namespace

log::Level LevelOrDebug(std::string_view level_name) {
  // An unknown level name gives the debug level instead of an error, so a typing mistake in the
  // configuration does not stop start-up.
  Result<log::Level> level = log::ParseLevel(level_name);
  return level ? *level : log::Level::kDebug;
}

std::string FormatTextLine(const log::Entry& entry) {
  // The offset is looked up for each entry's own time, so entries on either side of a clock change
  // can differ.
  return FormatTextLine(entry, LocalOffset(EntryTime(entry)));
}

std::string FormatTextLine(const log::Entry& entry, std::chrono::seconds utc_offset) {
  const int colour = LevelColour(entry.level);
  std::string_view message = entry.message;
  // Drops one trailing newline, since the line gets its own; newlines inside the message stay.
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string out = fmt::format("\x1b[{}m{}\x1b[0m[{}] {}", colour, log::LevelTag(entry.level),
                                FormatTime(EntryTime(entry), utc_offset, 'T'), message);
  // Counts code points, not bytes: a 10-character message gets 34 spaces even when accents make it
  // longer in bytes.
  for (size_t w = TextWidth(message); w < kMessageWidth; ++w) out += ' ';
  out += ' ';
  // The map sorts fields by key, and of two with the same key the later one wins. Its views point
  // into the entry, which outlives it.
  std::map<std::string_view, std::string_view> fields;
  for (const auto& f : entry.fields) fields[f.key] = f.value;
  for (const auto& [key, value] : fields) {
    out += fmt::format(" \x1b[{}m{}\x1b[0m=", colour, key);
    AppendValue(out, value);
  }
  out += '\n';
  return out;
}

std::string FormatJsonLine(const log::Entry& entry) {
  return FormatJsonLine(entry, LocalOffset(EntryTime(entry)));
}

std::string FormatJsonLine(const log::Entry& entry, std::chrono::seconds utc_offset) {
  std::map<std::string, const log::Field*> fields;
  for (const auto& f : entry.fields) {
    // These three names belong to the entry itself, so a field called "msg" is written as
    // "fields.msg" and both survive.
    const bool clashes = f.key == "time" || f.key == "msg" || f.key == "level";
    fields[clashes ? "fields." + f.key : f.key] = &f;
  }
  const std::string time = FormatTime(EntryTime(entry), utc_offset, ' ');
  // The map stores pointers, so these three fields must live until the loop below has written
  // them.
  const log::Field time_field("time", time);
  const log::Field msg_field("msg", entry.message);
  const log::Field level_field("level", log::LevelName(entry.level));
  fields["time"] = &time_field;
  fields["msg"] = &msg_field;
  fields["level"] = &level_field;

  JsonWriter w;
  w.BeginObject();
  for (const auto& [key, field] : fields) {
    w.Key(key);
    switch (field->kind) {
      case log::Field::Kind::kNumber:
        // Raw output must already be valid JSON. A number that is not a plain integer, such as
        // 1.5, is written as a string.
        if (IsInteger(field->value)) {
          w.Raw(field->value);
        } else {
          w.String(field->value);
        }
        break;
      case log::Field::Kind::kBool:
        // Text other than exactly "true" is written as false.
        w.Bool(field->value == "true");
        break;
      case log::Field::Kind::kText:
        w.String(field->value);
        break;
    }
  }
  w.EndObject();
  Result<std::string> text = w.Finish();
  // Texts, integers and booleans always encode; this only guards the writer.
  if (!text) return fmt::format("{{\"msg\":{}}}\n", JsonQuote(entry.message));
  return *text + "\n";
}

void InitializeLogger(std::string_view log_file, std::string_view level_name,
                      std::string_view format_name, const LoggerOptions& options) {
  // The match is exact: "JSON" or an empty name selects the text format.
  const bool json = format_name == "json";
  std::unique_ptr<Output> output;
  if (log_file.empty()) {
    output = std::make_unique<StderrOutput>();
  } else {
    // The rotation options matter only here; standard error ignores them.
    output = std::make_unique<FileOutput>(std::string(log_file), options.file);
  }
  log::SetSink(std::make_shared<LineSink>(json, std::move(output)));
  log::SetLevel(LevelOrDebug(level_name));
}

}  // namespace kelvo::bootstrap
