// A long-lived task's supervisor: a run that a throw ends, other than on our stop, is reported and
// started again after a pause. Nothing it catches may end it, and it never spins.
#include "supervise.hpp"

#include <exception>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace asio = boost::asio;

namespace sivex::engine {

std::string what_of(const std::exception_ptr& thrown) {
    try {
        std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

asio::awaitable<void> supervise(Supervised task) {
    const auto ex = co_await asio::this_coro::executor;
    std::optional<asio::steady_timer> plain;
    for (;;) {
        // A handler only keeps what was thrown: whatever throws in it (a text that cannot be
        // allocated) would leave the supervisor, and the task would be gone without a word.
        std::exception_ptr thrown;
        try {
            co_await task.run();
            co_return;
        } catch (...) {
            thrown = std::current_exception();
        }
        if (task.stopped()) co_return;
        // What cannot be reported is still run again.
        try {
            task.report(what_of(thrown));
        } catch (...) {
        }
        thrown = nullptr;
        // Our stop ends the pause (the wait throws) and with it the task. A pause that fails
        // otherwise (a wait whose frame cannot be had) is not taken again at once: it may fail at
        // once again, and a loop that never yields holds the thread and every stop posted to it.
        // So each try after a failure first waits on the supervisor's own timer, which ends only
        // through the executor, after what was posted before it: at once after the first failure,
        // and after the second for the whole pause, in place of the owner's wait. That wait's end
        // is a value, so only a failed allocation can make it throw.
        for (int failed = 0;; ++failed) {
            bool paused = false;
            try {
                if (failed > 0) {
                    if (!plain) plain.emplace(ex);
                    plain->expires_after(failed == 1 ? std::chrono::milliseconds(0) : task.restart);
                    // Only its end counts: our stop is told by the stop itself.
                    [[maybe_unused]] auto ended =
                        co_await plain->async_wait(asio::as_tuple(asio::use_awaitable));
                }
                if (task.stopped()) co_return;
                if (failed < 2) co_await task.pause();
                paused = true;
            } catch (...) {
            }
            if (task.stopped()) co_return;
            if (paused) break;
        }
    }
}

}  // namespace sivex::engine
