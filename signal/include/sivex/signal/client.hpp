// The signal client: sealed messages to peers through the mesh signal service (unary Send) and
// the receive-only ConnectStream, on mgmt's gRPC channel (which reconnects on demand).
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "signalexchange.pb.h"
#include "sivex/core/error.hpp"
#include "sivex/core/keys.hpp"
#include "sivex/mgmt/grpc/channel.hpp"

namespace sivex::signal {

inline constexpr const char* kSendPath = "/signalexchange.SignalExchange/Send";
inline constexpr const char* kConnectStreamPath = "/signalexchange.SignalExchange/ConnectStream";
inline constexpr const char* kPeerIdHeader = "x-wiretrustee-peer-id";

struct SignalTimeouts {
    // One stuck Send must not freeze signalling: it fails with DEADLINE_EXCEEDED after this.
    std::chrono::milliseconds send{std::chrono::seconds(10)};
    // ConnectStream counts as open when the reply headers arrive; this bounds the wait for them.
    std::chrono::milliseconds stream_headers{std::chrono::seconds(30)};
};

// One item of an incoming stream: a message, nullopt for a clean end, or the status it failed with
// (a message that does not decode arrives as a status too).
using StreamItem = std::expected<std::optional<signalexchange::EncryptedMessage>, mgmt::grpc::Status>;

// The receiving side of one ConnectStream. Dropping it resets the call.
class IncomingStream {
public:
    virtual ~IncomingStream() = default;
    // Abandoning the wait (cancellation) loses no message.
    virtual boost::asio::awaitable<StreamItem> next() = 0;
};

// What the data path needs from the signal service; the gRPC client below, fakes in tests.
class Signal {
public:
    virtual ~Signal() = default;
    // Encodes, seals to the recipient and sends. Errors: the sealed-box error, or "Send RPC".
    virtual boost::asio::awaitable<Result<void>> send(WgKey recipient, signalexchange::Body body) = 0;
    // Errors: "bad peer-id metadata", "ConnectStream RPC".
    virtual boost::asio::awaitable<Result<std::unique_ptr<IncomingStream>>> open_stream() = 0;
    virtual const KeyPair& keys() const = 0;
    // The machine's uplink changed: the connection is tested now and closed when it does not
    // answer within `deadline`, so the stream reopens over the new uplink.
    virtual void test_connection(std::chrono::milliseconds /*deadline*/) {}
};

class SignalClient final : public Signal {
public:
    SignalClient(std::shared_ptr<mgmt::grpc::Channel> channel, KeyPair keys, SignalTimeouts timeouts);

    boost::asio::awaitable<Result<void>> send(WgKey recipient, signalexchange::Body body) override;
    boost::asio::awaitable<Result<std::unique_ptr<IncomingStream>>> open_stream() override;
    const KeyPair& keys() const override { return keys_; }
    void test_connection(std::chrono::milliseconds deadline) override { channel_->test_connection(deadline); }
    const std::string& own_key_text() const { return own_key_text_; }
    mgmt::grpc::Channel& channel() { return *channel_; }

private:
    std::shared_ptr<mgmt::grpc::Channel> channel_;
    KeyPair keys_;
    std::string own_key_text_;
    SignalTimeouts timeouts_;
};

// Builds the channel now; a failure is "connecting to signal" over the channel builder's error.
boost::asio::awaitable<Result<std::shared_ptr<SignalClient>>> connect_signal(std::string url, KeyPair keys,
                                                                             SignalTimeouts timeouts,
                                                                             mgmt::grpc::ChannelOptions options);
boost::asio::awaitable<Result<std::shared_ptr<SignalClient>>> connect_signal(std::string url, KeyPair keys);

}  // namespace sivex::signal
