// UTF-8 text from outside (files, program output, arguments): well-formedness,
// lossy decoding, Unicode white space, and the one escape that makes such text safe
// for a terminal and a log.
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
// Text from outside (a server's reply, a query, a file) made safe to show on a terminal
// or to put into a log line or an error: the C0 and C1 controls, DEL, the bidirectional
// marks, embeddings, overrides (U+202A..U+202E) and isolates (U+2066..U+2069), and the
// invisible format characters are shown escaped (NUL, tab, CR and LF as \0 \t \r \n, the
// others as \u{hex}); each byte of an invalid UTF-8 sequence is shown as \xHH. Everything
// else, backslashes included, is kept, so the result passes through unchanged a second time.
std::string safe_text(std::string_view text);
// safe_text line by line: line feeds are kept, for texts that are meant to span lines.
std::string safe_lines(std::string_view text);
// The debug form: safe_text in double quotes, with `"` and `\` escaped as well.
std::string quoted_text(std::string_view text);

}  // namespace sivex
