// The time the relay manager's tasks read and wait on: the steady clock in the program, a clock
// that only the test moves in tests, so that no schedule depends on how much CPU a test gets.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace sivex::engine {

class TaskClock {
public:
    using time_point = std::chrono::steady_clock::time_point;
    virtual ~TaskClock() = default;
    virtual time_point now() const = 0;
    // Completes once now() has reached `at` (at once when it has); cancellable (then it throws
    // operation_aborted).
    virtual boost::asio::awaitable<void> wait_until(time_point at) = 0;
};

// Real time: std::chrono::steady_clock and a steady_timer per wait.
class SteadyTaskClock final : public TaskClock {
public:
    time_point now() const override;
    boost::asio::awaitable<void> wait_until(time_point at) override;
};

}  // namespace sivex::engine
