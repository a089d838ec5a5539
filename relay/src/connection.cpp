// One connection attempt (URL, resolve, TCP, TLS, upgrade, authentication) and the frame I/O that
// serves it afterwards.
#include "connection.hpp"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "sivex/core/await.hpp"
#include "sivex/core/tls_roots.hpp"
#include "sivex/relay/client.hpp"
#include "sivex/relay/messages.hpp"
#include "sivex/relay/url.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace sivex::relay {
namespace {


// Wraps a Boost error code in the module's Error type so that each caller can add its own step
// name with .context().
Error io_error(const boost::system::error_code& ec) { return Error::from_error_code(ec); }

}  // namespace

// The buffer holds one frame of the largest accepted size plus 16 KiB of slack, so a read can also
// take in the start of the following frame without forcing a compaction every time.
FrameReader::FrameReader() : buf_(kMaxFrameHeader + kMaxFramePayload + 16 * 1024) {}

// The bytes go to the front of the buffer and replace anything held there, so this must run before
// the first next(). bytes.size() must not exceed the buffer size, because the copy goes straight
// into it.
void FrameReader::preload(std::span<const std::uint8_t> bytes) {
    std::memcpy(buf_.data(), bytes.data(), bytes.size());
    start_ = consumed_ = 0;
    end_ = bytes.size();
}

asio::awaitable<Result<FrameReader::Frame>> FrameReader::next(TlsStream& stream) {
    // The frame handed out by the previous call is dropped only here, which is why its payload
    // span stays valid until this call.
    start_ = consumed_;
    while (true) {
        FrameHeader h;
        // The unparsed bytes between start_ and end_. The parser may see only part of a header and
        // report that it needs more.
        std::span<const std::uint8_t> have(buf_.data() + start_, end_ - start_);
        HeaderStatus st = parse_frame_header(have, h);
        // A frame announced over kMaxFramePayload could never fit in the buffer, so the reader
        // fails at once instead of reading on.
        if (st == HeaderStatus::TooLarge)
            co_return fail(fmt::format("relay frame of {} bytes is over the {}-byte limit", h.payload_len,
                                       kMaxFramePayload));
        // total means something only once the header is complete. For example, a 2-byte header
        // announcing 125 payload bytes gives a total of 127, and the frame is returned once 127
        // bytes lie past start_.
        std::size_t total = st == HeaderStatus::Complete ? h.header_len + h.payload_len : 0;
        if (st == HeaderStatus::Complete && have.size() >= total) {
            std::span<std::uint8_t> payload(buf_.data() + start_ + h.header_len, h.payload_len);
            // The payload is unmasked in place, so the returned span points at the plain bytes
            // inside buf_ without a copy.
            if (h.masked) apply_mask(payload, h.mask);
            // start_ stays on this frame so its bytes are not moved or overwritten. The next call
            // then begins at consumed_.
            consumed_ = start_ + total;
            if (consumed_ == end_) consumed_ = end_ = 0;  // the next frame starts at the front again
            co_return Frame{h.opcode, payload};
        }
        // Keep room for a whole frame of the largest size behind start_.
        if (buf_.size() - start_ < kMaxFrameHeader + kMaxFramePayload || end_ == buf_.size()) {
            // The unparsed tail moves to the front. The buffer is one maximum frame plus 16 KiB,
            // so the first condition holds exactly when start_ is past 16 KiB. The second
            // condition keeps read_some from getting an empty buffer.
            std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
            end_ -= start_;
            start_ = 0;
        }
        // New bytes are appended after end_, and the loop parses again from start_. A header or
        // payload split across several reads is therefore handled by repeated parsing.
        auto [ec, n] = co_await stream.read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_));
        // A complete header means only payload bytes were missing, and the context string names
        // which part failed.
        if (ec) co_return fail(io_error(ec).context(st == HeaderStatus::Complete ? "read frame payload" : "read frame header"));
        end_ += n;
    }
}

// The reader is default-constructed, so every connection allocates its full-size frame buffer
// here.
Connection::Connection(std::shared_ptr<tls::Context> ctx, tcp::socket socket) : stream(std::move(ctx), std::move(socket)) {}

// No close frame and no close_notify: the relay learns from the TCP close.
void Connection::close() { stream.close(); }

asio::awaitable<Result<void>> write_frame(TlsStream& stream, std::uint8_t opcode, std::span<const std::uint8_t> payload,
                                          MaskSource& masks) {
    // Each frame takes a new mask from masks and is encoded into one vector, then sent with a
    // single stream write.
    std::vector<std::uint8_t> frame = encode_client_frame(opcode, payload, masks.next());
    auto [ec, n] = co_await stream.write(asio::buffer(frame));
    if (ec) co_return fail(io_error(ec).context("write ws frame"));
    co_return Result<void>{};
}

namespace {

// The steps run in a fixed order: resolve, open, connect, disable Nagle, check the server name,
// build the TLS context, prepare the stream, then handshake. The first step that fails ends the
// attempt with its error.
asio::awaitable<Result<std::shared_ptr<Connection>>> open_tls(RelayTarget target, std::string extra_roots) {
    auto ex = co_await asio::this_coro::executor;
    std::string port = std::to_string(target.port);
    tcp::resolver resolver(ex);
    // use_tuple makes the resolver return its error as a value instead of throwing. Every later
    // step checks errors the same way.
    auto [rec, results] = co_await resolver.async_resolve(target.host, port, use_tuple);
    if (rec) co_return fail(io_error(rec).context(fmt::format("resolve {}:{}", target.host, target.port)));
    // A lookup with no error that still yields no address is treated as a failure.
    if (results.empty()) co_return fail(fmt::format("no address for {}:{}", target.host, target.port));
    tcp::endpoint ep = results.begin()->endpoint();  // only the first address is tried
    tcp::socket socket(ex);
    boost::system::error_code oec;
    // Opening the socket before connecting gives a descriptor that can be marked close-on-exec
    // before any connection exists.
    socket.open(ep.protocol(), oec);
    if (oec) co_return fail(io_error(oec).context(fmt::format("tcp connect {}:{}", target.host, target.port)));
    ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
    auto [cec] = co_await socket.async_connect(ep, use_tuple);
    if (cec) co_return fail(io_error(cec).context(fmt::format("tcp connect {}:{}", target.host, target.port)));
    boost::system::error_code ignored;
    // With Nagle off, small frames go out at once. A failure to set the option is ignored because
    // the connection still works without it.
    socket.set_option(tcp::no_delay(true), ignored);

    if (!valid_server_name(target.host)) co_return fail("server name");
    // Only the compiled-in roots (and a test build's extras), never the host's store.
    auto ctx = tls::trusted_context(extra_roots);
    if (!ctx) co_return fail(ctx.error());
    // The connection keeps the TLS context alive through the shared pointer taken from ctx.
    auto conn = std::make_shared<Connection>(*ctx, std::move(socket));
    // This runs before the handshake because it sets the server name that the handshake sends.
    if (auto r = prepare_relay_stream(conn->stream, target.host); !r) co_return fail(r.error());
    auto hec = co_await conn->stream.handshake();
    // TLS failures take their text from tls::error_text and carry the "io" kind.
    if (hec) co_return fail(Error(tls::error_text(hec), "io").context("tls handshake"));
    co_return conn;
}

asio::awaitable<Result<void>> upgrade(Connection& conn, const RelayTarget& target) {
    // Each upgrade sends a new key from new_ws_key.
    std::string request = upgrade_request(target.path, target.host, new_ws_key());
    auto [wec, wn] = co_await conn.stream.write(asio::buffer(request));
    if (wec) co_return fail(io_error(wec).context("send ws upgrade"));
    std::string received;
    received.reserve(512);
    while (true) {
        char chunk[256];
        // Reads come in 256-byte chunks, and everything read is kept in received. upgrade_step
        // therefore sees the whole reply so far each time, even when the reply is split across
        // reads.
        auto [ec, n] = co_await conn.stream.read_some(asio::buffer(chunk));
        // A close by the peer is reported with its own message rather than as a generic I/O error.
        if (tls::closed_by_peer(ec)) co_return fail("connection closed during ws handshake");
        if (ec) co_return fail(io_error(ec).context("read ws response"));
        received.append(chunk, n);
        UpgradeStep step = upgrade_step(received);
        if (step.kind == UpgradeStep::Kind::Failed) co_return fail(step.error);
        if (step.kind == UpgradeStep::Kind::Done) {
            // A relay may send its first frame in the same read as the reply: keep those bytes.
            std::string_view rest = std::string_view(received).substr(step.body_start);
            // If the reply's read also brought, say, 40 bytes of a frame, body_start points at
            // them and the reader's first next() begins there.
            conn.reader.preload({reinterpret_cast<const std::uint8_t*>(rest.data()), rest.size()});
            co_return Result<void>{};
        }
    }
}

asio::awaitable<Result<void>> authenticate(Connection& conn, RelayCredentials creds, std::string own_key,
                                           std::chrono::milliseconds per_frame) {
    // Both the auth frame and any pongs sent during this exchange take their masks from this one
    // source.
    MaskSource masks;
    std::vector<std::uint8_t> token = auth_token(creds.token_payload, creds.token_signature);
    // The auth message carries the SHA-256 id of the client's own key followed by the token.
    std::vector<std::uint8_t> auth = encode_auth(hash_peer_id(own_key), token);
    auto sent = co_await write_frame(conn.stream, opcode::kBinary, auth, masks);
    if (!sent) co_return fail(sent.error().context("send auth"));
    while (true) {
        // The frame read races a timer that restarts on every loop, so only connect_relay's
        // attempt deadline bounds the whole exchange. Index 1 means the timer won and the read was
        // cancelled.
        auto got = co_await (conn.reader.next(conn.stream) || sleep_for(per_frame));
        if (got.index() == 1) co_return fail("timeout waiting for relay reply");
        auto& frame = std::get<0>(got);
        if (!frame) co_return fail(frame.error());
        AuthReply step = auth_reply_step(frame->opcode, frame->payload);
        switch (step.kind) {
            // Frames classified as Wait are skipped and the loop reads the next one.
            case AuthReply::Kind::Wait: break;
            case AuthReply::Kind::Failed: co_return fail(step.text);
            // The relay's reply text becomes the connection's instance string.
            case AuthReply::Kind::Done: conn.instance = std::move(step.text); co_return Result<void>{};
            case AuthReply::Kind::Pong: {
                // The pong echoes the ping's payload back to the relay.
                std::vector<std::uint8_t> ping(frame->payload.begin(), frame->payload.end());
                auto pong = co_await write_frame(conn.stream, opcode::kPong, ping, masks);
                if (!pong) co_return fail(pong.error());
                break;
            }
        }
    }
}

// The Connection is returned only after authentication succeeds. After an earlier failure, the
// local shared pointer is dropped together with the coroutine.
asio::awaitable<Result<std::shared_ptr<Connection>>> attempt(RelayCredentials creds, std::string own_key,
                                                             ClientTimings timings, std::string extra_roots) {
    // The URL is parsed first, so a bad relay_url fails before any network I/O.
    auto target = relay_target(creds.relay_url);
    if (!target) co_return fail(target.error());
    auto conn = co_await open_tls(*target, extra_roots);
    if (!conn) co_return fail(conn.error());
    auto up = co_await upgrade(**conn, *target);
    if (!up) co_return fail(up.error());
    auto authed = co_await authenticate(**conn, creds, own_key, timings.auth_reply);
    if (!authed) co_return fail(authed.error());
    co_return *conn;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> connect_relay(RelayCredentials credentials, std::string own_key,
                                                                   ClientTimings timings, std::string extra_roots_pem) {
    // One deadline over every step, so a relay that stalls anywhere is dropped and retried.
    auto race = attempt(credentials, own_key, timings, extra_roots_pem) || sleep_for(timings.attempt);
    // If the timer wins, the attempt coroutine is cancelled wherever it is waiting.
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1)
        co_return fail(fmt::format("relay connection attempt timed out after {} ms", timings.attempt.count()));
    // Passes on the attempt's result unchanged, whether it is a connection or an error.
    co_return std::move(std::get<0>(outcome));
}

}  // namespace sivex::relay
