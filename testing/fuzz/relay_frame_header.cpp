// The WebSocket frame header of the relay connection's reader.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sivex/relay/ws.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sivex::relay;
    FrameHeader header;
    const auto status = parse_frame_header(std::span(data, size), header);
    // What the reader relies on when it then takes the payload.
    if (status == HeaderStatus::Complete &&
        (header.header_len > size || header.header_len > kMaxFrameHeader || header.payload_len > kMaxFramePayload))
        __builtin_trap();
    return 0;
}
