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
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "sivex/core/error.hpp"
#include "sivex/relay/ws.hpp"

namespace sivex::relay {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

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
    Connection(std::shared_ptr<boost::asio::ssl::context> ctx, boost::asio::ip::tcp::socket socket);
    void close();

    std::shared_ptr<boost::asio::ssl::context> ctx;  // outlives the stream made from it
    TlsStream stream;
    FrameReader reader;
    std::string instance;
    std::chrono::steady_clock::time_point last_frame;
};

// One masked frame written whole ("write ws frame" on failure).
boost::asio::awaitable<Result<void>> write_frame(TlsStream& stream, std::uint8_t opcode,
                                                 std::span<const std::uint8_t> payload, MaskSource& masks);

// The TLS client context for the relay: TLS 1.2/1.3, the compiled-in roots (and test extras),
// no ALPN, SSLKEYLOGFILE honoured with a 0600 file.
Result<std::shared_ptr<boost::asio::ssl::context>> relay_tls_context(const std::string& extra_roots_pem);

// "<reason> (<verification failure>)" for a failed handshake.
std::string tls_error_text(const boost::system::error_code& ec, TlsStream& stream);

}  // namespace sivex::relay
