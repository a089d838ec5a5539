// gRPC message framing: a compressed-flag byte, a 4-byte big-endian length, then the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "sivex/mgmt/grpc/status.hpp"

namespace sivex::mgmt::grpc {

inline constexpr std::size_t kFrameHeaderLen = 5;
inline constexpr std::size_t kDefaultReceiveLimit = 4 * 1024 * 1024;

// The 5-byte prefix followed by the message, in one buffer.
std::string frame_message(std::string_view message);

// Reassembles messages from DATA chunks. The size limit is checked on the length prefix, so an
// announced oversize message is refused before any of it is buffered.
class MessageReader {
public:
    explicit MessageReader(std::size_t limit = kDefaultReceiveLimit) : limit_(limit) {}

    // Appends complete messages to `out`; false once the stream must fail (see error()).
    bool feed(const std::uint8_t* data, std::size_t len, std::deque<std::string>& out);
    const std::optional<Status>& error() const { return error_; }
    // True while a message has begun but not ended.
    bool mid_message() const { return header_fill_ > 0 || in_body_; }

private:
    std::size_t limit_;
    std::uint8_t header_[kFrameHeaderLen]{};
    std::size_t header_fill_ = 0;
    bool in_body_ = false;
    std::size_t body_len_ = 0;
    std::string body_;
    std::optional<Status> error_;
};

}  // namespace sivex::mgmt::grpc
