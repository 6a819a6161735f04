#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kelvo::testutil {

// Threads of this process right now.
std::size_t ThreadCount();

// The thread count once it is back down to `expected`, or the last count
// after a second. A joined thread may still be listed for a moment (its
// exit is not over when the join returns); one left running stays.
std::size_t ThreadCountSettledAt(std::size_t expected);

// The names of this process's threads right now, as the kernel shows them.
std::vector<std::string> ThreadNames();

// The names once every one of `wanted` is among them, or the last names
// after five seconds (stretched by TimeScale()). A thread names itself once
// it runs, which on a busy machine can be a moment after it was started.
std::vector<std::string> ThreadNamesOnceIncluding(const std::vector<std::string>& wanted);

}  // namespace kelvo::testutil
