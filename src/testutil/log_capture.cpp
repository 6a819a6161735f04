/*
 * Copies log entries into a vector through a log observer and lets tests search it or wait on it.
 * The observer appends under mu_ and then signals cv_, which wakes WaitFor() to test its predicate
 * again.
 */
#include "testutil/log_capture.h"

#include <algorithm>

#include "testutil/time_scale.h"

namespace kelvo::testutil {
namespace {

// Takes no lock itself, so callers must hold mu_. A message that contains the text twice counts
// once.
int CountIn(const std::vector<log::Entry>& entries, std::string_view text) {
  return static_cast<int>(std::count_if(entries.begin(), entries.end(), [&](const log::Entry& e) {
    return e.message.find(text) != std::string::npos;
  }));
}

}  // namespace

LogCapture::LogCapture() : previous_level_(log::GetLevel()) {
  log::SetLevel(log::Level::kTrace);
  observer_id_ = log::AddObserver([this](const log::Entry& entry) {
    {
      std::lock_guard lock(mu_);
      entries_.push_back(entry);
    }
    cv_.notify_all();
  });
}

LogCapture::~LogCapture() {
  // The observer uses this object's members, so it has to go before they are destroyed.
  log::RemoveObserver(observer_id_);
  log::SetLevel(previous_level_);
}

std::vector<log::Entry> LogCapture::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<std::string> LogCapture::Messages() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.message);
  return out;
}

bool LogCapture::Contains(std::string_view text) const { return Count(text) > 0; }

int LogCapture::Count(std::string_view text) const {
  std::lock_guard lock(mu_);
  return CountIn(entries_, text);
}

int LogCapture::CountExact(std::string_view text) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(entries_.begin(), entries_.end(),
                                        [&](const log::Entry& e) { return e.message == text; }));
}

bool LogCapture::WaitFor(const std::function<bool(const std::vector<log::Entry>&)>& predicate,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before the first wait, so entries already recorded count. It runs with
  // mu_ held and must not call this object's locking methods, such as Count().
  return cv_.wait_for(lock, Scaled(timeout), [&] { return predicate(entries_); });
}

bool LogCapture::WaitForCount(std::string_view text, int count,
                              std::chrono::milliseconds timeout) const {
  return WaitFor([&](const std::vector<log::Entry>& e) { return CountIn(e, text) >= count; },
                 timeout);
}

void LogCapture::Clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

}  // namespace kelvo::testutil
