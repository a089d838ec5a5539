// Calls on the signal client before its channel exists fail as a refused connection would, so
// the offer and stream tasks need no case of their own for it.
#include "signal_link.hpp"

namespace asio = boost::asio;

namespace sivex::engine {

asio::awaitable<Result<void>> SignalLink::send(WgKey recipient, signalexchange::Body body) {
    auto inner = inner_;
    if (!inner) co_return fail(Error("Send RPC", Error("signal not connected")));
    auto sent = co_await inner->send(recipient, std::move(body));
    co_return sent;
}

asio::awaitable<Result<std::unique_ptr<signal::IncomingStream>>> SignalLink::open_stream() {
    auto inner = inner_;
    if (!inner) co_return fail(Error("ConnectStream RPC", Error("signal not connected")));
    auto opened = co_await inner->open_stream();
    co_return opened;
}

void SignalLink::test_connection(std::chrono::milliseconds deadline) {
    if (inner_) inner_->test_connection(deadline);
}

}  // namespace sivex::engine
