// UTF-8 checks and the Unicode White_Space set, shared by every reader of outside text.
#include "sivex/core/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace sivex {
namespace {

// Written by lossy_utf8 once for each maximal invalid prefix, however many bytes that prefix has.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at s[i], or 0 with `bad` set to the length
// of the maximal invalid prefix there.
std::size_t valid_len(std::string_view s, std::size_t i, std::size_t& bad) {
    auto b = static_cast<std::uint8_t>(s[i]);
    if (b < 0x80) return 1;
    // lo and hi bound only the first continuation byte; the lead bytes below narrow it to shut out
    // overlong forms (E0, F0), surrogates (ED) and code points past U+10FFFF (F4). For ED A0 80
    // the A0 is above 9F, so bad is 1.
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) need = 1;
    else if (b == 0xE0) need = 2, lo = 0xA0;
    else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) need = 2;
    else if (b == 0xED) need = 2, hi = 0x9F;
    else if (b == 0xF0) need = 3, lo = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) need = 3;
    else if (b == 0xF4) need = 3, hi = 0x8F;
    else {
        // C0, C1, F5 to FF and a stray continuation byte: a one-byte invalid prefix.
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end: the prefix is the lead and the continuations already
        // checked, so E2 82 at the end gives bad = 2.
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        auto c = static_cast<std::uint8_t>(s[i + k]);
        bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!ok) {
            // The failing byte is not part of the prefix, so the next scan starts on it: E2 28
            // gives bad = 1 and then reads 28 as ASCII.
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

// The code point of the well-formed sequence at s[i] and its length, or 0.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    std::size_t bad = 0;
    std::size_t len = valid_len(s, i, bad);
    if (len == 0) return 0;
    auto b = static_cast<std::uint8_t>(s[i]);
    // A multi-byte lead keeps 7 - len bits (masks 0x1F, 0x0F, 0x07). C3 A9: 0x03 << 6 | 0x29 =
    // 0xE9.
    cp = len == 1 ? b : b & (0xFF >> (len + 1));
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    return len;
}

// Unicode's White_Space property, listed code point by code point.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Length of the white-space character starting at i, or 0.
std::size_t white_at(std::string_view s, std::size_t i) {
    char32_t cp;
    std::size_t len = decode(s, i, cp);
    return len && is_white_space(cp) ? len : 0;
}

// Length of the white-space character ending just before `end`, or 0.
std::size_t white_before(std::string_view s, std::size_t end) {
    // Steps back over at most three continuation bytes to a candidate lead, then accepts only a
    // well-formed sequence ending exactly at end. Needs end > 0, which the trim_ws loop keeps. For
    // a, E3 80 80 with end 4, start goes 3, 2, 1 and the three bytes decode to U+3000, so the
    // result is 3.
    std::size_t start = end - 1;
    while (start > 0 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp;
    std::size_t len = decode(s, start, cp);
    return (len && start + len == end && is_white_space(cp)) ? len : 0;
}

}  // namespace

// The length of the well-formed sequence at i, or 0; the invalid prefix length is dropped.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    std::size_t bad = 0;
    return valid_len(s, i, bad);
}

// An empty string is valid; the first invalid sequence ends the check.
bool valid_utf8(std::string_view s) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = valid_len(s, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        // bad is at least 1 whenever n is 0, so the loop always advances. For caf followed by E9
        // at the end, E9 needs two continuations and finds the end, so one replacement follows
        // caf.
        std::size_t n = valid_len(bytes, i, bad);
        if (n) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out.append(kReplacement);
            i += bad;
        }
    }
    return out;
}

// An invalid byte is never white space, so trimming stops at it from either side and keeps it.
std::string_view trim_ws(std::string_view text) {
    std::size_t b = 0, e = text.size();
    while (b < e) {
        std::size_t n = white_at(text, b);
        if (!n) break;
        b += n;
    }
    while (e > b) {
        std::size_t n = white_before(text, e);
        if (!n) break;
        e -= n;
    }
    return text.substr(b, e - b);
}

std::vector<std::string_view> split_ws(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0, start = std::string_view::npos;
    while (i < text.size()) {
        std::size_t n = white_at(text, i);
        if (n) {
            if (start != std::string_view::npos) words.push_back(text.substr(start, i - start));
            start = std::string_view::npos;
            i += n;
        } else {
            if (start == std::string_view::npos) start = i;
            char32_t cp;
            std::size_t len = decode(text, i, cp);
            // An invalid byte counts as part of a word and is stepped over one at a time.
            i += len ? len : 1;
        }
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

namespace {

// Characters that would move the cursor, change the terminal's state, reorder the text that
// follows them or hide themselves: the C0 and C1 controls, DEL, the bidirectional marks,
// embeddings, overrides and isolates, and the invisible format characters.
bool shown_escaped(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0xad || cp == 0x61c || (cp >= 0x200b && cp <= 0x200f) ||
           (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x2069) || cp == 0xfeff ||
           (cp >= 0xfff9 && cp <= 0xfffb);
}

// In quoted form the quote and backslash end a run so the switch below can escape them.
bool plain_ascii(unsigned char c, bool quote) { return c >= 0x20 && c < 0x7f && !(quote && (c == '"' || c == '\\')); }

void append_escaped(std::string& out, std::string_view text, bool quote) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t run = i;
        while (run < text.size() && plain_ascii(static_cast<unsigned char>(text[run]), quote)) ++run;
        out.append(text.substr(i, run - i));
        i = run;
        if (i == text.size()) break;
        char32_t cp = 0;
        std::size_t len = decode(text, i, cp);
        // decode drops the invalid prefix length, so valid_len is run again to get it.
        if (len == 0) {
            // Each byte of an invalid sequence on its own: a terminal never sees a broken sequence.
            std::size_t bad = 1;
            valid_len(text, i, bad);
            for (std::size_t k = 0; k < bad; ++k)
                out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i + k]));
            i += bad;
            continue;
        }
        switch (cp) {
            // Quote and backslash are escaped only in quoted form; NUL, tab, CR and LF always get
            // short escapes.
            case U'"': out += quote ? "\\\"" : "\""; break;
            case U'\\': out += quote ? "\\\\" : "\\"; break;
            case U'\0': out += "\\0"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            default:
                if (shown_escaped(cp)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
                else out.append(text.substr(i, len));
        }
        i += len;
    }
}

}  // namespace

std::string safe_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, false);
    return out;
}

// Escapes as safe_text does but keeps each LF as a real line break; CR is still escaped.
std::string safe_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t start = 0;;) {
        const std::size_t nl = text.find('\n', start);
        // npos as the length takes the rest; a text ending in a newline leaves an empty last line
        // that adds nothing.
        append_escaped(out, text.substr(start, nl == std::string_view::npos ? nl : nl - start), false);
        if (nl == std::string_view::npos) break;
        out += '\n';
        start = nl + 1;
    }
    return out;
}

// The text between double quotes, with quotes and backslashes inside it escaped.
std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    append_escaped(out, text, true);
    out += '"';
    return out;
}

}  // namespace sivex
