/*
 * Counts and names the threads of the running process by walking /proc/self/task, where Linux
 * keeps one directory per thread. The two waiting functions poll such snapshots every millisecond
 * until the wanted state shows or a deadline passes, then return the last one for the caller to
 * check.
 */
#include "testutil/threads.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testutil/time_scale.h"

namespace kelvo::testutil {

std::size_t ThreadCount() {
  std::size_t n = 0;
  // The error_code forms end the loop on a failure instead of throwing, so an unreadable directory
  // counts as 0.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

std::size_t ThreadCountSettledAt(std::size_t expected) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  std::size_t n = ThreadCount();
  // A count below `expected` ends the wait too, so the caller still has to compare the result.
  while (n > expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    n = ThreadCount();
  }
  return n;
}

std::vector<std::string> ThreadNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string name;
    // A thread that ended meanwhile has no name to read.
    if (std::getline(comm, name)) names.push_back(name);
  }
  return names;
}

std::vector<std::string> ThreadNamesOnceIncluding(const std::vector<std::string>& wanted) {
  const auto deadline = std::chrono::steady_clock::now() + Scaled(std::chrono::seconds(5));
  for (;;) {
    std::vector<std::string> names = ThreadNames();
    // Only presence matters: a name listed twice is met by one thread, and an empty list by the
    // first snapshot.
    const bool all = std::all_of(wanted.begin(), wanted.end(), [&](const std::string& w) {
      return std::find(names.begin(), names.end(), w) != names.end();
    });
    if (all || std::chrono::steady_clock::now() >= deadline) return names;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace kelvo::testutil
