#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// Names the calling thread, as `top -H`, /proc/<pid>/task/<tid>/comm and
// debuggers show it. Linux keeps at most 15 bytes: a longer name is cut.
void NameThisThread(std::string_view name);

// The calling thread's name.
std::string ThisThreadName();

}  // namespace kelvo
