// Well-formedness of UTF-8 text that reaches JSON, protobuf or the log filter.
#pragma once

#include <string_view>

namespace sivex {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
bool valid_utf8(std::string_view s);

}  // namespace sivex
