#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// The process-wide leveled, structured logger: a message plus named fields.
namespace kelvo::log {

// From most to least severe.
enum class Level { kPanic = 0, kFatal, kError, kWarn, kInfo, kDebug, kTrace };

// The level's name as written in JSON lines: "panic", "fatal", "error",
// "warning", "info", "debug", "trace".
std::string_view LevelName(Level level);
// The level's tag in text lines: its name in capitals cut to four letters
// ("PANI", "FATA", "ERRO", "WARN", "INFO", "DEBU", "TRAC").
std::string_view LevelTag(Level level);
// Reads a level name in any letter case; "warn" and "warning" both name
// kWarn. Anything else fails with `not a valid log level: "<name>"`.
Result<Level> ParseLevel(std::string_view name);

// One named value of an entry. Values are kept as text; numbers and booleans
// are marked so that JSON lines write them unquoted.
struct Field {
  enum class Kind { kText, kNumber, kBool };

  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Field(std::string k, const Error& e) : key(std::move(k)), value(e.Text()) {}
  Field(std::string k, bool v)
      : key(std::move(k)), value(v ? "true" : "false"), kind(Kind::kBool) {}
  template <std::integral I>
  Field(std::string k, I v) : key(std::move(k)), value(std::to_string(v)), kind(Kind::kNumber) {}

  std::string key;
  std::string value;
  Kind kind = Kind::kText;
};
using Fields = std::vector<Field>;

struct Entry {
  Level level;
  std::chrono::system_clock::time_point time;
  std::string message;
  Fields fields;
};

// Where written entries go: formats and writes one entry. Called under the
// logger's lock, so one entry at a time.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(const Entry& entry) = 0;
};

void SetLevel(Level level);
Level GetLevel();
bool Enabled(Level level);

// Replaces the sink (nullptr restores the default: text lines on stderr).
void SetSink(std::shared_ptr<Sink> sink);

// Observers see every entry that passes the level, after the sink. Tests use
// them to capture log lines.
int AddObserver(std::function<void(const Entry&)> observer);
void RemoveObserver(int id);

void Write(Level level, std::string message, Fields fields = {});

inline void Trace(std::string message, Fields fields = {}) {
  if (Enabled(Level::kTrace)) Write(Level::kTrace, std::move(message), std::move(fields));
}
inline void Debug(std::string message, Fields fields = {}) {
  if (Enabled(Level::kDebug)) Write(Level::kDebug, std::move(message), std::move(fields));
}
inline void Info(std::string message, Fields fields = {}) {
  Write(Level::kInfo, std::move(message), std::move(fields));
}
inline void Warn(std::string message, Fields fields = {}) {
  Write(Level::kWarn, std::move(message), std::move(fields));
}
inline void Error(std::string message, Fields fields = {}) {
  Write(Level::kError, std::move(message), std::move(fields));
}
// Writes the entry and ends the process with exit code 1.
[[noreturn]] void Fatal(std::string message, Fields fields = {});

}  // namespace kelvo::log
