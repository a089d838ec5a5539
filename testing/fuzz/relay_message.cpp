// Relay messages: one binary message as the connection's reader takes it, and the same bytes as
// a frame in the wait for AuthResponse (the first byte is the opcode).
#include <cstddef>
#include <cstdint>
#include <span>

#include "sivex/relay/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace sivex::relay;
    const std::span message(data, size);
    const auto decoded = decode_relay_message(message);
    // The payload is handed on as a view into the message.
    if (decoded.kind == RelayMessage::Kind::Transport &&
        (decoded.inbound.payload.data() < data || decoded.inbound.payload.data() + decoded.inbound.payload.size() > data + size))
        __builtin_trap();
    (void)header_bytes_text(message);
    if (size > 0) (void)auth_reply_step(data[0], message.subspan(1));
    return 0;
}
