// One relay connection: the TLS stream shared by the reader and the writer, and the frame reader
// that owns the read buffer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "sivex/core/error.hpp"
#include "sivex/core/tls.hpp"
#include "sivex/relay/ws.hpp"

namespace sivex::relay {

using TlsStream = tls::Stream;

// Frames read from the stream into one buffer sized for the largest accepted frame, so a payload is
// unmasked and handed on where it lies.
class FrameReader {
public:
    FrameReader();
    // Bytes that came with the upgrade reply after its blank line: the start of the frame stream.
    void preload(std::span<const std::uint8_t> bytes);

    struct Frame {
        std::uint8_t opcode;
        std::span<const std::uint8_t> payload;  // valid until the next call
    };
    // Fails with "read frame header" or "read frame payload" over the I/O error, or on a frame
    // announced larger than kMaxFramePayload.
    boost::asio::awaitable<Result<Frame>> next(TlsStream& stream);

private:
    std::vector<std::uint8_t> buf_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t consumed_ = 0;  // the frame handed out last, dropped at the next call
};

class Connection {
public:
    Connection(std::shared_ptr<tls::Context> ctx, boost::asio::ip::tcp::socket socket);
    void close();

    TlsStream stream;
    FrameReader reader;
    std::string instance;
    std::chrono::steady_clock::time_point last_frame;
};

// One masked frame written whole ("write ws frame" on failure).
boost::asio::awaitable<Result<void>> write_frame(TlsStream& stream, std::uint8_t opcode,
                                                 std::span<const std::uint8_t> payload, MaskSource& masks);

// Prepares a relay stream: the server name, and SSLKEYLOGFILE honoured with a 0600 file (no ALPN).
Result<void> prepare_relay_stream(TlsStream& stream, const std::string& host);

}  // namespace sivex::relay
