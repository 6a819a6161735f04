/*
 * Names short-lived threads and reads each name back both from the kernel and through
 * ThisThreadName, so the two views are checked separately.
 */
#include "common/thread_name.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

namespace kelvo {
namespace {

// What the kernel shows for the calling thread.
std::string KernelName() {
  // Looks up the caller's own thread id, so it must run on the thread that was named.
  std::ifstream comm("/proc/self/task/" + std::to_string(syscall(SYS_gettid)) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

TEST(ThreadNameTest, TheKernelShowsTheNameCutToFifteenBytes) {
  const struct {
    std::string given;
    std::string shown;
  } cases[] = {
      {"bus-net0", "bus-net0"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"a-name-much-longer-than-allowed", "a-name-much-lon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    std::string kernel, own;
    // A new thread for each case leaves the test runner's own name alone; join() ends it before
    // the results are read.
    std::thread([&] {
      NameThisThread(c.given);
      kernel = KernelName();
      own = ThisThreadName();
    }).join();
    EXPECT_EQ(kernel, c.shown);
    EXPECT_EQ(own, c.shown);
  }
}

}  // namespace
}  // namespace kelvo
