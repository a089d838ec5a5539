// Hex helpers for golden-byte tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace sivex::relay::test {

// Any non-hex character, such as a space, is skipped, so expected values can be written in spaced
// groups.
inline std::vector<std::uint8_t> unhex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    int hi = -1;
    for (char c : hex) {
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) continue;
        if (hi < 0) hi = v;
        else out.push_back(static_cast<std::uint8_t>(hi * 16 + v)), hi = -1;
    }
    return out;
}

// Writes two lowercase digits per element. The cast makes char elements print as byte values.
template <class Bytes>
std::string hex(const Bytes& b) {
    std::string out;
    for (auto c : b) out += fmt::format("{:02x}", static_cast<std::uint8_t>(c));
    return out;
}

// Copies the characters unchanged as raw bytes.
inline std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

}  // namespace sivex::relay::test
