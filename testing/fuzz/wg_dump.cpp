// The output of `wg show IF dump`.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sivex/wg/peer_dump.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)sivex::wg::parse_wg_dump(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
