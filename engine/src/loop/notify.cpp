// The capacity-one notification queue over a timer used as an event.
#include "sivex/engine/notify.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sivex::engine {

LocalNetNotify::LocalNetNotify(asio::any_io_executor executor)
    : wake_(std::move(executor), asio::steady_timer::time_point::max()) {}

LocalNetNotify::Offer LocalNetNotify::offer(NetworkReading reading) {
    if (closed_) return Offer::Gone;
    const bool full = pending_.has_value();
    pending_ = std::move(reading);
    if (full) return Offer::Full;
    wake_.cancel();
    return Offer::Accepted;
}

std::optional<NetworkReading> LocalNetNotify::take() { return std::exchange(pending_, std::nullopt); }

void LocalNetNotify::close() {
    closed_ = true;
    wake_.cancel();
}

asio::awaitable<void> LocalNetNotify::ready() {
    while (!pending_ && !closed_) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        // offer()/close() end this wait without an error; when the awaiting
        // operation itself is cancelled, the next await of this loop throws.
        co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace sivex::engine
