// The local-network watch: readings of the host at each period and kernel notice, under a
// supervisor that runs it again after anything but our stop ends it.
#include <exception>
#include <utility>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "sivex/core/log.hpp"
#include "sivex/engine/engine.hpp"

namespace sivex::engine {

using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;

namespace {

// Our stop, told by the coroutine's cancellation state (never by what was thrown).
asio::awaitable<void> throw_if_stopped() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
}

// A wait of the watch's race, its throw returned as a value: inside `||` a branch that throws
// does not end the race, and on a host without kernel notices the other branch never comes.
asio::awaitable<std::exception_ptr> period_wait(Sleeper& sleeper, milliseconds delay) {
    try {
        co_await sleeper.sleep(delay);
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
}

asio::awaitable<std::exception_ptr> notice_wait(Host& host) {
    try {
        co_await host.network_changed();
    } catch (...) {
        co_return std::current_exception();
    }
    co_return nullptr;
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
            auto woken = co_await (period_wait(sleeper, kWatchInterval) || notice_wait(host));
            std::exception_ptr failed = std::visit([](std::exception_ptr e) { return e; }, woken);
            if (failed) std::rethrow_exception(failed);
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
        std::string error = "unknown exception";
        try {
            std::rethrow_exception(failed);
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
        }
        log::warn(kLogTarget, "local network watch failed — restarting",
                  {{"error", error},
                   {"retry_in", fmt::format("{}s", std::chrono::duration_cast<std::chrono::seconds>(kWatchRestart).count())}});
    } catch (...) {
    }
}

// The pause before a run again. A pause whose sleeper fails is followed by a plain timer, and
// one that fails too by a turn of the executor: never a tight loop that holds the thread.
asio::awaitable<void> restart_pause(Sleeper& sleeper) {
    try {
        co_await sleeper.sleep(kWatchRestart);
        co_return;
    } catch (...) {
    }
    co_await throw_if_stopped();
    bool waited = false;
    try {
        auto executor = co_await asio::this_coro::executor;
        asio::steady_timer timer(executor, kWatchRestart);
        auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        waited = !ec;
    } catch (...) {
    }
    co_await throw_if_stopped();
    if (waited) co_return;
    auto executor = co_await asio::this_coro::executor;
    co_await asio::post(executor, asio::use_awaitable);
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
    co_await throw_if_stopped();
    co_return read;
}

std::optional<NetworkReading> logged(Result<NetworkReading> read) {
    if (read) return std::move(*read);
    log::warn(kLogTarget, "local network reading failed", {{"error", read.error().chain_text()}});
    return std::nullopt;
}

asio::awaitable<void> watch_local_networks(std::string iface, Host& host, std::shared_ptr<const SeenHost> seen,
                                           std::shared_ptr<LocalNetNotify> notify, Sleeper& sleeper) {
    for (bool restarted = false;; restarted = true) {
        if (restarted) co_await restart_pause(sleeper);
        std::exception_ptr failed;
        try {
            co_await watch_run(iface, host, seen, notify, sleeper, restarted);
            co_return;
        } catch (...) {
            failed = std::current_exception();
        }
        // Only our stop ends the watch, told by the stop itself: a hook may throw the very
        // operation_aborted that a cancelled wait throws.
        if (notify->closed()) std::rethrow_exception(failed);
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) std::rethrow_exception(failed);
        log_restart(failed);
    }
}

}  // namespace sivex::engine
