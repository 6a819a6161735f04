/*
 * Keeps one process-wide logger and passes each entry that clears the level threshold to the sink
 * and then to the observers. The threshold is atomic and read without the lock, so filtered calls
 * stay cheap; the sink, the observer map and the id counter share one mutex. That mutex is held
 * while the sink and observers run, so they must not log an entry that passes the level, nor call
 * SetSink, AddObserver or RemoveObserver: the mutex is not recursive.
 */
#include "common/log.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

namespace kelvo::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kPanic:
      return "panic";
    case Level::kFatal:
      return "fatal";
    case Level::kError:
      return "error";
    case Level::kWarn:
      return "warning";
    case Level::kInfo:
      return "info";
    case Level::kDebug:
      return "debug";
    case Level::kTrace:
      return "trace";
  }
  return "unknown";
}

std::string_view LevelTag(Level level) {
  switch (level) {
    case Level::kPanic:
      return "PANI";
    case Level::kFatal:
      return "FATA";
    case Level::kError:
      return "ERRO";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBU";
    case Level::kTrace:
      return "TRAC";
  }
  return "UNKN";
}

Result<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    // Folds ASCII letters only, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"panic", Level::kPanic}, {"fatal", Level::kFatal},  {"error", Level::kError},
      {"warn", Level::kWarn},   {"warning", Level::kWarn}, {"info", Level::kInfo},
      {"debug", Level::kDebug}, {"trace", Level::kTrace},
  };
  for (const auto& [text, level] : kNames) {
    if (lower == text) return level;
  }
  return Fail(fmt::format("not a valid log level: \"{}\"", name));
}

namespace {

// Plain text lines on stderr until the logger is configured.
class StderrSink : public Sink {
 public:
  void Write(const Entry& entry) override {
    std::string line = fmt::format("{} {}", LevelTag(entry.level), entry.message);
    for (const auto& f : entry.fields) line += fmt::format(" {}={}", f.key, f.value);
    line += '\n';
    // The line is built whole and handed over in one call rather than field by field.
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

struct Logger {
  std::atomic<int> level{static_cast<int>(Level::kInfo)};
  std::mutex mu;
  std::shared_ptr<Sink> sink = std::make_shared<StderrSink>();
  std::map<int, std::function<void(const Entry&)>> observers;
  int next_observer = 1;
};

Logger& Instance() {
  // Never destroyed: threads may log while the process exits.
  static Logger* logger = new Logger();
  return *logger;
}

}  // namespace

void SetLevel(Level level) { Instance().level.store(static_cast<int>(level)); }
Level GetLevel() { return static_cast<Level>(Instance().level.load()); }
// Lower numbers are more severe: at kInfo (4), kWarn (3) passes and kDebug (5) does not.
bool Enabled(Level level) { return static_cast<int>(level) <= Instance().level.load(); }

void SetSink(std::shared_ptr<Sink> sink) {
  auto& logger = Instance();
  std::lock_guard lock(logger.mu);
  // If the logger held the last reference to the old sink, its destructor runs here under the
  // lock, so it must not log either.
  logger.sink = sink ? std::move(sink) : std::make_shared<StderrSink>();
}

int AddObserver(std::function<void(const Entry&)> observer) {
  auto& logger = Instance();
  std::lock_guard lock(logger.mu);
  // Ids are not reused after a removal, so a stale id cannot remove a newer observer.
  int id = logger.next_observer++;
  logger.observers.emplace(id, std::move(observer));
  return id;
}

void RemoveObserver(int id) {
  auto& logger = Instance();
  std::lock_guard lock(logger.mu);
  // An unknown id is ignored. As Write() notifies under the same lock, the observer is neither
  // running nor called again once this returns.
  logger.observers.erase(id);
}

void Write(Level level, std::string message, Fields fields) {
  // Info(), Warn() and Error() rely on this check; they make none themselves.
  if (!Enabled(level)) return;
  Entry entry{level, std::chrono::system_clock::now(), std::move(message), std::move(fields)};
  auto& logger = Instance();
  std::lock_guard lock(logger.mu);
  logger.sink->Write(entry);
  for (auto& [id, observer] : logger.observers) observer(entry);
}

void Fatal(std::string message, Fields fields) {
  // At level kPanic this entry is filtered out, yet the process still ends.
  Write(Level::kFatal, std::move(message), std::move(fields));
  // Other threads (the MQTT client's, workers) may still run: ending with
  // exit() would run static destructors under them. Every sink writes each
  // entry straight through, so only stdio needs a flush.
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace kelvo::log
