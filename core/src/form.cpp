// x-www-form-urlencoded component decoding.
#include "sivex/core/form.hpp"

#include "sivex/core/utf8.hpp"

namespace sivex {

// Both letter cases are accepted; any other byte yields -1, which callers test for.
int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits at '&' and each piece at its first '=', so "a=1&b&c=x=y" gives (a,1) and (c,x=y); pieces
// without '=' are dropped. The views point into text.
std::vector<std::pair<std::string_view, std::string_view>> form_pairs(std::string_view text) {
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    while (true) {
        const std::size_t amp = text.find('&');
        const std::string_view piece = text.substr(0, amp);
        if (const std::size_t eq = piece.find('='); eq != std::string_view::npos)
            pairs.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
    return pairs;
}

// '+' becomes a space and %HH a raw byte, so "a%2Bb+c" gives "a+b c". A '%' not followed by two
// hex digits is kept literally, and bytes that do not form UTF-8 come out as U+FFFD.
std::string form_decode(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < bytes.size() && hex_digit_value(bytes[i + 1]) >= 0 && hex_digit_value(bytes[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_digit_value(bytes[i + 1]) * 16 + hex_digit_value(bytes[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return lossy_utf8(out);
}

}  // namespace sivex
