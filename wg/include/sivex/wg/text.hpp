// Text helpers for program output: lossy UTF-8 and Unicode white space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sivex::wg {

// Bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Removes Unicode White_Space at both ends (input must be valid UTF-8).
std::string_view trim_ws(std::string_view text);
// Splits at runs of Unicode White_Space; no empty words.
std::vector<std::string_view> split_ws(std::string_view text);

}  // namespace sivex::wg
