// UTF-8 text from outside (files, program output, arguments): well-formedness,
// lossy decoding, Unicode white space and quoting for error texts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace sivex {

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
bool valid_utf8(std::string_view s);
// Length of the well-formed sequence starting at s[i] (i < s.size()), or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);
// Bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Removes Unicode White_Space at both ends; stops at a malformed sequence.
std::string_view trim_ws(std::string_view text);
// Splits at runs of Unicode White_Space; no empty words.
std::vector<std::string_view> split_ws(std::string_view text);
// The text in double quotes with `"`, `\`, NUL, tab, CR and LF escaped, and other
// control or unprintable characters as \u{hex}; a byte that starts no sequence
// stands for the code point of its own value.
std::string quoted_text(std::string_view text);

}  // namespace sivex
