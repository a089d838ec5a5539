// Hex text for bytes, as the test drivers and the Python tests exchange them.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace sivex::testing {

inline std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

inline std::string unhex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16));
    return out;
}

}  // namespace sivex::testing
