#pragma once

#include <string>
#include <string_view>

namespace kelvo {

// The text in double quotes for an error or log text: `"` and `\` escaped,
// and bytes outside printable ASCII written as \xNN, so the text never
// carries line breaks or other control bytes from outside input.
std::string Quote(std::string_view s);

}  // namespace kelvo
