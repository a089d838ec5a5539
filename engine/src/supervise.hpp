// Runs a long-lived task again after a pause whenever a throw ends it, as a supervisor restarts a
// child: one fault must not cost the run a task for good.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace sivex::engine {

struct Supervised {
    // Makes a fresh run of the task each time it is called.
    std::function<boost::asio::awaitable<void>()> run;
    // The pause before a run again, on the owner's clock or sleeper; it may throw.
    std::function<boost::asio::awaitable<void>()> pause;
    // Our stop, told by the stop itself and never by what was thrown: a hook may throw the very
    // error a cancelled wait throws.
    std::function<bool()> stopped;
    // Tells of a run that a throw ended, `error` being what it threw; it may throw.
    std::function<void(const std::string& error)> report;
    // How long a plain timer waits in place of a pause that keeps failing.
    std::chrono::milliseconds restart{0};
};

// What was thrown, as text ("unknown exception" for what is no std::exception). It allocates, so
// it may throw itself.
std::string what_of(const std::exception_ptr& thrown);

// Returns when a run returns (its work is done) or our stop comes; never throws otherwise. The
// owner binds it to the stop's cancellation signal.
boost::asio::awaitable<void> supervise(Supervised task);

}  // namespace sivex::engine
