// The local-network watch: readings of the host at each period and kernel notice, under a
// supervisor that runs it again after anything but our stop ends it.
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "sivex/core/log.hpp"
#include "sivex/engine/engine.hpp"
#include "../supervise.hpp"

namespace sivex::engine {

using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

namespace {

// The waits of the watch's race, each ending normally and leaving its throw in `failed` (a local
// of the caller, which awaits both): inside `||` a branch that throws does not end the race, and
// on a host without kernel notices the other branch never comes. (Returned as values, they would
// make `||` instantiate its parallel group for a new result type: kilobytes on the router.)
asio::awaitable<void> period_wait(Sleeper& sleeper, milliseconds delay, std::exception_ptr& failed) {
    try {
        co_await sleeper.sleep(delay);
    } catch (...) {
        failed = std::current_exception();
    }
}

asio::awaitable<void> notice_wait(Host& host, std::exception_ptr& failed) {
    try {
        co_await host.network_changed();
    } catch (...) {
        failed = std::current_exception();
    }
}

// One run of the watch. A run after a restart reads at once: the throw may have cost a reading.
// Returns when the receiving end is gone; anything else that ends it is a throw.
asio::awaitable<void> watch_run(std::string iface, Host& host, std::shared_ptr<const SeenHost> seen,
                                std::shared_ptr<LocalNetNotify> notify, Sleeper& sleeper, bool read_first) {
    for (bool read_now = read_first;; read_now = false) {
        if (!read_now) {
            // The kernel's change notices make a new uplink count within a second instead of a
            // period; the period stays for hosts without them. The settle lets a change that comes in
            // steps (address gone, address added, route fixed) be read once, finished.
            // The loser's cancellation is no failure of the watch: only the winner's throw counts.
            std::exception_ptr period_failed, notice_failed;
            auto woken = co_await (period_wait(sleeper, kWatchInterval, period_failed) ||
                                   notice_wait(host, notice_failed));
            if (woken.index() == 0 && period_failed) std::rethrow_exception(period_failed);
            if (woken.index() == 1 && notice_failed) std::rethrow_exception(notice_failed);
            if (woken.index() == 1) co_await sleeper.sleep(kWatchSettle);
        }
        if (notify->closed()) co_return;
        // A reading that failed is no reading (an empty one would be a host without networks).
        std::optional<NetworkReading> current = logged(co_await read_host(host, iface, true));
        // The reading goes with the notification, and the engine judges by it alone. What the watch
        // compares with is what the engine has seen, its own apply's readings included: a network
        // that went and came back while the watch could not read is news if an apply saw it gone.
        // A notification still waiting takes the newer reading, news or not: a change that came
        // and went back is then no change.
        if (!current || !(seen->news(*current) || notify->pending())) continue;
        if (notify->offer(std::move(*current)) == LocalNetNotify::Offer::Gone) co_return;
    }
}

// Logs why a run of the watch ended; it logs nothing rather than throw out of the supervisor.
void log_restart(const std::exception_ptr& failed) noexcept {
    try {
        const std::string error = what_of(failed);
        log::warn(kLogTarget, "local network watch failed — restarting",
                  {{"error", error},
                   {"retry_in", fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(kWatchRestart).count())}});
    } catch (...) {
    }
}

}  // namespace

asio::awaitable<Result<NetworkReading>> read_host(Host& host, std::string iface, bool routes) {
    Result<NetworkReading> read = fail("no reading");
    try {
        auto networks = co_await host.local_ipv4_networks(iface);
        if (!networks) {
            read = fail(std::move(networks.error()));
        } else if (!routes) {
            read = NetworkReading{std::move(*networks), {}};
        } else {
            auto table = co_await host.default_routes();
            if (table) read = NetworkReading{std::move(*networks), std::move(*table)};
            else read = fail(std::move(table.error()));
        }
    } catch (const std::exception& e) {
        read = fail(Error(e.what()));  // an allocation that failed, say
    } catch (...) {
        read = fail(Error("unknown exception"));
    }
    // Our stop is told by the stop itself: a reading whose hook throws what a cancelled wait
    // throws is a failed reading like any other.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    co_return read;
}

std::optional<NetworkReading> logged(Result<NetworkReading> read) {
    if (read) return std::move(*read);
    log::warn(kLogTarget, "local network reading failed", {{"error", read.error().chain_text()}});
    return std::nullopt;
}

asio::awaitable<void> watch_local_networks(std::string iface, Host& host, std::shared_ptr<const SeenHost> seen,
                                           std::shared_ptr<LocalNetNotify> notify, Sleeper& sleeper) {
    // Only our stop ends the watch, told by the stop itself: a hook may throw the very
    // operation_aborted that a cancelled wait throws.
    const auto state = co_await asio::this_coro::cancellation_state;
    for (bool restarted = false;; restarted = true) {
        std::exception_ptr failed;
        try {
            co_await watch_run(iface, host, seen, notify, sleeper, restarted);
            co_return;
        } catch (...) {
            failed = std::current_exception();
        }
        if (notify->closed() || state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failed);
        log_restart(failed);
        // The pause before the run again. One whose sleeper fails is followed by a plain timer:
        // never a tight loop on the thread that carries the data path.
        bool paused = false;
        try {
            co_await sleeper.sleep(kWatchRestart);
            paused = true;
        } catch (...) {
        }
        if (!paused && state.cancelled() == asio::cancellation_type::none) {
            try {
                auto executor = co_await asio::this_coro::executor;
                asio::steady_timer timer(executor, kWatchRestart);
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            } catch (...) {
            }
        }
        if (state.cancelled() != asio::cancellation_type::none)
            throw boost::system::system_error(asio::error::operation_aborted);
    }
}

}  // namespace sivex::engine
