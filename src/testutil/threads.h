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

}  // namespace kelvo::testutil
