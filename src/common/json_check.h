#pragma once

#include <string_view>

namespace kelvo {

// Whether `text` is one JSON value, read exactly as the JSON library's parser
// reads it: surrounding white space and a leading UTF-8 byte order mark are
// allowed, a NUL byte outside strings ends the text, strings must be valid
// UTF-8 without control characters and pair their \u surrogates, and every
// number must be finite as a double. Nesting has no limit and costs one byte
// of memory per level; nothing else is allocated except for long numbers.
bool IsJson(std::string_view text);

}  // namespace kelvo
