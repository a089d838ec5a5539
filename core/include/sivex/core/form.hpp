// Decoding of x-www-form-urlencoded components, shared by the web UI's settings form and the
// login's redirect listener.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sivex {

// One component: "+" as a blank, "%" and two hex digits (either case) as that byte, any other
// "%" kept as-is; the bytes are then read as UTF-8 with invalid sequences replaced by U+FFFD.
std::string form_decode(std::string_view bytes);

// The "name=value" pieces between "&"s, still encoded and in order; a piece without "=" is
// skipped. Views into `text`.
std::vector<std::pair<std::string_view, std::string_view>> form_pairs(std::string_view text);

// A hex digit's value (either case), or -1: the digits of every percent-encoding.
int hex_digit_value(char c);

}  // namespace sivex
