/*
 * Builds the stdout sink: a callable that stamps and formats the line before it takes the lock, so
 * the lock covers only output.
 */
#include "tools/simulator/line_log.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "common/timestamp.h"

namespace kelvo::simulator {

LineLog StdoutLineLog() {
  return [](std::string_view line) {
    // Static, so every copy of the returned function shares one lock.
    static std::mutex mu;
    auto now =
        std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
    std::string text = fmt::format("{} {}\n", FormatTimeMillis(now, std::chrono::seconds(0)), line);
    std::lock_guard lock(mu);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
}

}  // namespace kelvo::simulator
