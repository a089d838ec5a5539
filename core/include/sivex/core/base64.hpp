// The standard base64 alphabet, shared by the strict key reader and the lenient
// readers of outside text.
#pragma once

namespace sivex {

// The 6-bit value of a standard-alphabet symbol, or -1 for anything else
// (padding included).
constexpr int base64_symbol_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace sivex
