// Send with its deadline, ConnectStream with its bounded wait for the reply headers.
#include "sivex/signal/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "sivex/core/await.hpp"
#include "sivex/mgmt/crypto.hpp"
#include "sivex/signal/messages.hpp"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace sivex::signal {
namespace {

using mgmt::grpc::Code;
using mgmt::grpc::Status;

// Rejects any control byte below 0x20 other than tab, and DEL (0x7f); bytes from 0x80 up pass. For
// example, "ab\n" fails at the newline (0x0a), while "ab\tc" passes.
bool valid_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// Converts the gRPC status into an Error and adds the context text above it, so every failure from
// this client names the RPC it came from.
Error status_error(const Status& status, const char* context) {
    return mgmt::grpc::to_error(status).context(context);
}

// Wraps one ConnectStream call and only reads from it. Nothing is ever written to the call through
// this type.
class GrpcStream final : public IncomingStream {
public:
    explicit GrpcStream(mgmt::grpc::Call call) : call_(std::move(call)) {}

    // Maps each result of receive to a stream item. An error status is passed through unchanged,
    // an empty result is a clean end, and bytes are decoded as an envelope.
    asio::awaitable<StreamItem> next() override {
        auto item = co_await call_.receive();
        if (!item) co_return std::unexpected(item.error());
        // An engaged expected that holds an empty optional, which callers tell apart from a
        // failure.
        if (!*item) co_return std::optional<signalexchange::EncryptedMessage>();
        auto message = decode_envelope(**item);
        // A frame that does not decode is not skipped. It becomes an Internal status, so the
        // caller sees it as a failed item.
        if (!message)
            co_return std::unexpected(Status{Code::Internal, "failed to decode EncryptedMessage", {}, {}});
        co_return std::optional<signalexchange::EncryptedMessage>(std::move(*message));
    }

private:
    mgmt::grpc::Call call_;
};

}  // namespace

// own_key_text_ reads keys_.public_key. This works only because keys_ is declared, and so
// initialized, before own_key_text_; swapping the two fields would read a moved-from key pair.
SignalClient::SignalClient(std::shared_ptr<mgmt::grpc::Channel> channel, KeyPair keys, SignalTimeouts timeouts)
    : channel_(std::move(channel)),
      keys_(std::move(keys)),
      own_key_text_(key_to_base64(keys_.public_key)),
      timeouts_(timeouts) {}

// Only the body is sealed, with the own private key to the recipient's key. The envelope carries
// both public keys as base64 text in the clear, alongside the sealed body.
asio::awaitable<Result<void>> SignalClient::send(WgKey recipient, signalexchange::Body body) {
    auto sealed = mgmt::seal_box(keys_.private_key, recipient, encode(body));
    // A sealing failure returns before any RPC is made.
    if (!sealed) co_return fail(mgmt::to_error(sealed.error()));
    signalexchange::EncryptedMessage message;
    message.set_key(own_key_text_);
    message.set_remote_key(key_to_base64(recipient));
    message.set_body(std::move(*sealed));
    std::string request = encode(message);
    // Send carries no metadata; only ConnectStream sends the peer-id header.
    mgmt::grpc::Metadata none;
    // The `||` operator resolves to whichever side finishes first and cancels the other. Variant
    // index 0 holds the RPC reply, and index 1 means the sleep finished first.
    auto race = channel_->unary(kSendPath, std::move(request), std::move(none)) || sleep_for(timeouts_.send);
    auto outcome = co_await std::move(race);
    // With the default 10 s send timeout, a service that has not replied by then yields
    // DEADLINE_EXCEEDED "Deadline Exceeded" under "Send RPC".
    if (outcome.index() == 1)
        co_return fail(status_error(Status{Code::DeadlineExceeded, "Deadline Exceeded", {}, {}}, "Send RPC"));
    auto& reply = std::get<0>(outcome);
    // An RPC error keeps its own status and gets the same "Send RPC" context as a timeout.
    if (!reply) co_return fail(status_error(reply.error(), "Send RPC"));
    // The reply carries nothing this client uses; it is decoded only to notice a broken service.
    if (!decode_envelope(*reply))
        co_return fail(status_error(Status{Code::Internal, "failed to decode EncryptedMessage", {}, {}}, "Send RPC"));
    co_return Result<void>{};
}

asio::awaitable<Result<std::unique_ptr<IncomingStream>>> SignalClient::open_stream() {
    // The check runs before the metadata is built, so a key text that could not be a header value
    // fails with no RPC made.
    if (!valid_header_value(own_key_text_)) co_return fail("bad peer-id metadata");
    mgmt::grpc::Metadata metadata{{kPeerIdHeader, own_key_text_}};
    // Here the race bounds only the wait for the call to open. Once the call is open, reads
    // through next() have no deadline of their own.
    auto race = channel_->bidi_streaming(kConnectStreamPath, std::move(metadata)) ||
                sleep_for(timeouts_.stream_headers);
    auto outcome = co_await std::move(race);
    if (outcome.index() == 1) {
        // The message includes the configured wait. For example, the default 30 s reads "no reply
        // headers within 30000ms".
        Status late{Code::DeadlineExceeded,
                    fmt::format("no reply headers within {}ms", timeouts_.stream_headers.count()), {}, {}};
        co_return fail(status_error(late, "ConnectStream RPC"));
    }
    auto& call = std::get<0>(outcome);
    if (!call) co_return fail(status_error(call.error(), "ConnectStream RPC"));
    // The explicit conversion to the base pointer lets the co_return build the Result type.
    co_return std::unique_ptr<IncomingStream>(std::make_unique<GrpcStream>(std::move(*call)));
}

asio::awaitable<Result<std::shared_ptr<SignalClient>>> connect_signal(std::string url, KeyPair keys,
                                                                      SignalTimeouts timeouts,
                                                                      mgmt::grpc::ChannelOptions options) {
    // The channel is built before any client exists. On failure, nothing is created and the
    // builder's error gets "connecting to signal" added above it.
    auto channel = co_await mgmt::grpc::connect_channel(std::move(url), std::move(options));
    if (!channel) co_return fail(channel.error().context("connecting to signal"));
    co_return std::make_shared<SignalClient>(std::move(*channel), std::move(keys), timeouts);
}

// Uses default channel options and the default timeouts: 10 s for Send and 30 s for the reply
// headers.
asio::awaitable<Result<std::shared_ptr<SignalClient>>> connect_signal(std::string url, KeyPair keys) {
    mgmt::grpc::ChannelOptions options;
    SignalTimeouts timeouts;
    auto client = co_await connect_signal(std::move(url), std::move(keys), timeouts, std::move(options));
    co_return client;
}

}  // namespace sivex::signal
