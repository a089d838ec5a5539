// The signal client as the relay manager's tasks see it: empty until the signal task has built
// the channel, so that neither start nor apply ever waits for the signal service.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "sivex/core/keys.hpp"
#include "sivex/signal/client.hpp"

namespace sivex::engine {

class SignalLink final : public signal::Signal {
public:
    explicit SignalLink(KeyPair keys) : keys_(std::move(keys)) {}
    bool connected() const { return inner_ != nullptr; }
    void connect(std::shared_ptr<signal::Signal> inner) { inner_ = std::move(inner); }

    // Before the channel exists: "Send RPC" / "ConnectStream RPC" over "signal not connected".
    boost::asio::awaitable<Result<void>> send(WgKey recipient, signalexchange::Body body) override;
    boost::asio::awaitable<Result<std::unique_ptr<signal::IncomingStream>>> open_stream() override;
    const KeyPair& keys() const override { return keys_; }
    // Before the channel exists there is no connection to test.
    void test_connection(std::chrono::milliseconds deadline) override;

private:
    KeyPair keys_;
    std::shared_ptr<signal::Signal> inner_;
};

}  // namespace sivex::engine
