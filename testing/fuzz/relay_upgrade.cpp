// The relay's WebSocket upgrade reply, as read so far.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "sivex/relay/ws.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sivex::relay;
    const auto step = upgrade_step(std::string_view(reinterpret_cast<const char*>(data), size));
    // The frame stream is read from body_start on.
    if (step.kind == UpgradeStep::Kind::Done && step.body_start > size) __builtin_trap();
    return 0;
}
