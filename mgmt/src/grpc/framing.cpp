// Message framing and reassembly with the receive limit.
#include "sivex/mgmt/grpc/framing.hpp"

#include <algorithm>
#include <fmt/format.h>

namespace sivex::mgmt::grpc {

// Writes a zero flag byte at index 0, which is the only value MessageReader::feed accepts, then
// the message length big-endian in bytes 1 to 4, followed by the body. For example, a 300-byte
// message gets the prefix 00 00 00 01 2C.
std::string frame_message(std::string_view message) {
    std::string out(kFrameHeaderLen + message.size(), '\0');
    auto n = static_cast<std::uint32_t>(message.size());
    out[1] = static_cast<char>(n >> 24);
    out[2] = static_cast<char>(n >> 16);
    out[3] = static_cast<char>(n >> 8);
    out[4] = static_cast<char>(n);
    std::copy(message.begin(), message.end(), out.begin() + kFrameHeaderLen);
    return out;
}

// Accepts chunks split at any byte, keeping a partial prefix or body between calls. Once an error
// is latched, this call and every later call return false without consuming input, and the error
// stays in error_.
bool MessageReader::feed(const std::uint8_t* data, std::size_t len, std::deque<std::string>& out) {
    if (error_) return false;
    while (len > 0) {
        if (!in_body_) {
            std::size_t take = std::min(len, kFrameHeaderLen - header_fill_);
            std::copy(data, data + take, header_ + header_fill_);
            header_fill_ += take;
            data += take;
            len -= take;
            // The prefix is still incomplete, so the bytes gathered so far wait for the next
            // chunk.
            if (header_fill_ < kFrameHeaderLen) return true;
            header_fill_ = 0;
            // A nonzero flag byte marks a compressed message, and the stream fails with INTERNAL.
            if (header_[0] != 0) {
                error_ = Status{Code::Internal,
                                "received a compressed message, but no compression was negotiated", {}, {}};
                return false;
            }
            body_len_ = (std::size_t{header_[1]} << 24) | (std::size_t{header_[2]} << 16) |
                        (std::size_t{header_[3]} << 8) | std::size_t{header_[4]};
            // The limit is checked before reserve, so an advertised length above limit_ never
            // allocates.
            if (body_len_ > limit_) {
                error_ = Status{Code::ResourceExhausted,
                                fmt::format("received message larger than max ({} vs. {})", body_len_, limit_), {}, {}};
                return false;
            }
            in_body_ = true;
            body_.clear();
            body_.reserve(body_len_);
        }
        // A body can span several chunks. A 10-byte body arriving as 4 and then 6 bytes is pushed
        // to out only on the second call.
        std::size_t take = std::min(len, body_len_ - body_.size());
        body_.append(reinterpret_cast<const char*>(data), take);
        data += take;
        len -= take;
        if (body_.size() == body_len_) {
            out.push_back(std::move(body_));
            // The moved-from string is reset so the next frame starts from a known empty buffer.
            body_ = std::string();
            in_body_ = false;
        }
    }
    return true;
}

}  // namespace sivex::mgmt::grpc
