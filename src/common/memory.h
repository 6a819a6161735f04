#pragma once

#include <chrono>

namespace kelvo {

// How often the service hands freed memory back to the system.
inline constexpr std::chrono::minutes kReleaseFreedMemoryInterval{1};

// Hands the whole pages that freed heap memory leaves unused back to the
// system. The allocator keeps them otherwise: after a burst of commands the
// burst's high-water mark would stay resident for good. Costs a walk over
// the allocator's free lists, and a page fault for each page handed back
// that is used again. Whether anything was handed back.
bool ReleaseFreedMemory();

}  // namespace kelvo
