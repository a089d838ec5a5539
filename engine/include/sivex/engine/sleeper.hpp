// Waiting for a duration, injectable so tests can record the nominal waits and
// shorten the real ones.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace sivex::engine {

namespace asio = boost::asio;

class Sleeper {
public:
    virtual ~Sleeper() = default;
    // Completes after the duration; cancellable (then it throws operation_aborted).
    virtual asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

// Real time on a steady clock.
class SteadySleeper final : public Sleeper {
public:
    asio::awaitable<void> sleep(std::chrono::milliseconds duration) override;
};

}  // namespace sivex::engine
