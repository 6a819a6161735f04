#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace kelvo::testutil {

// Records every log entry written while it is alive. Lowers the log level to
// trace for that time and restores the previous level afterwards. Safe to use
// from any thread.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<log::Entry> Entries() const;
  // The messages of the recorded entries, in order.
  std::vector<std::string> Messages() const;

  // Whether some recorded message contains `text`.
  bool Contains(std::string_view text) const;
  // How many recorded messages contain `text`.
  int Count(std::string_view text) const;
  // How many recorded messages are exactly `text`.
  int CountExact(std::string_view text) const;

  // Waits until `predicate` holds for the recorded entries; false when it
  // still does not after `timeout`.
  bool WaitFor(const std::function<bool(const std::vector<log::Entry>&)>& predicate,
               std::chrono::milliseconds timeout) const;
  // Waits until at least `count` recorded messages contain `text`.
  bool WaitForCount(std::string_view text, int count, std::chrono::milliseconds timeout) const;
  bool WaitForText(std::string_view text, std::chrono::milliseconds timeout) const {
    return WaitForCount(text, 1, timeout);
  }

  void Clear();

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<log::Entry> entries_;
  log::Level previous_level_;
  int observer_id_;
};

}  // namespace kelvo::testutil
