#pragma once

#include <functional>
#include <string_view>

namespace kelvo::simulator {

// Where the simulator writes its one-line records (requests, faults, start).
using LineLog = std::function<void(std::string_view line)>;

// Writes each line to stdout after the current UTC time, one whole line at
// a time from any thread, flushed at once so a pipe shows it promptly.
LineLog StdoutLineLog();

}  // namespace kelvo::simulator
