// UTF-8 well-formedness check.
#include "sivex/core/utf8.hpp"

#include <cstddef>

namespace sivex {

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    auto cont = [&](std::size_t k) { return i + k < s.size() && (at(k) & 0xC0) == 0x80; };
    while (i < s.size()) {
        unsigned char c = at(0);
        std::size_t n = 0;
        if (c < 0x80) n = 1;
        else if (c >= 0xC2 && c <= 0xDF && cont(1)) n = 2;
        else if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2) && !(c == 0xE0 && at(1) < 0xA0) &&
                 !(c == 0xED && at(1) >= 0xA0))
            n = 3;
        else if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3) && !(c == 0xF0 && at(1) < 0x90) &&
                 !(c == 0xF4 && at(1) >= 0x90))
            n = 4;
        if (n == 0) return false;
        i += n;
    }
    return true;
}

}  // namespace sivex
