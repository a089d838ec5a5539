// The strict JSON reader as the configuration file and the static network map use it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sivex/core/config.hpp"
#include "sivex/engine/network_map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)sivex::parse_config(text);
    (void)sivex::engine::parse_network_map(text);
    return 0;
}
