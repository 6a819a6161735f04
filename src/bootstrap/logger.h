#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "bootstrap/rotating_file.h"
#include "common/log.h"

// Set-up of the process-wide logger (common/log.h) from the configuration.
namespace kelvo::bootstrap {

struct LoggerOptions {
  // Settings of the log file; tests shorten the size limit.
  RotatingFileOptions file;
};

// Configures the process-wide logger:
// - format: "json" (exactly) writes one JSON object per line, anything else
//   text lines with colour codes;
// - level: a level name in any letter case; a name that does not parse gives
//   debug, silently;
// - output: the standard error stream when `log_file` is empty, otherwise
//   that file through a RotatingFile. Errors of the file show up at the
//   first write, as "Failed to write to log, <cause>" on standard error, and
//   the entry is lost.
// May be called again; the previous file is closed. The level can be changed
// later with log::SetLevel while other threads log.
void InitializeLogger(std::string_view log_file, std::string_view level_name,
                      std::string_view format_name, const LoggerOptions& options = {});

// The level that InitializeLogger sets for a name: debug when it does not parse.
log::Level LevelOrDebug(std::string_view level_name);

// One text line (with its newline):
//   ESC[<colour>m<TAG>ESC[0m[2023-04-05T13:45:01.123] <message padded to 44>
// followed, for each field in ascending key order, by
//   " ESC[<colour>m<key>ESC[0m=<value>"
// Values made only of ASCII letters, digits and "+-./@^_" are written bare,
// others quoted with backslash escapes. Times are in local time (or at the
// given offset from UTC) with up to three fractional digits.
std::string FormatTextLine(const log::Entry& entry);
std::string FormatTextLine(const log::Entry& entry, std::chrono::seconds utc_offset);

// One JSON line (with its newline): the entry's fields, "time" (like
// 2023-04-05 13:45:01.123, local), "msg" and "level" ("warning" for warn),
// keys in ascending order. A field named like one of those three is written
// as "fields.<key>".
std::string FormatJsonLine(const log::Entry& entry);
std::string FormatJsonLine(const log::Entry& entry, std::chrono::seconds utc_offset);

}  // namespace kelvo::bootstrap
