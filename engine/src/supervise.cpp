// A long-lived task's supervisor: a run that a throw ends, other than on our stop, is reported and
// started again after a pause.
#include "supervise.hpp"

#include <exception>

namespace asio = boost::asio;

namespace sivex::engine {

asio::awaitable<void> supervise(Supervised task) {
    for (;;) {
        std::string error;
        try {
            co_await task.run();
            co_return;
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "unknown exception";
        }
        if (task.stopped()) co_return;
        task.report(error);
        // Our stop ends the pause (the wait throws) and with it the task. A pause that fails other
        // than on our stop (its frame could not be had, say) is taken again: the task is started
        // again only after one.
        for (bool paused = false; !paused;) {
            try {
                co_await task.pause();
                paused = true;
            } catch (...) {
            }
            if (task.stopped()) co_return;
        }
    }
}

}  // namespace sivex::engine
