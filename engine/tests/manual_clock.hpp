// A task clock that moves only when the test moves it: waits end in time order as it passes
// them, and whatever they make ready runs before time moves on, however slowly the process runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "sivex/engine/task_clock.hpp"

namespace sivex::engine::test {

class ManualClock final : public TaskClock {
public:
    explicit ManualClock(boost::asio::io_context& io) : io_(io) {}

    time_point now() const override { return now_; }

    boost::asio::awaitable<void> wait_until(time_point at) override {
        if (at <= now_) co_return;
        // The frame owns the wait; the clock only finds it while it is pending.
        auto wait = std::make_shared<Wait>(io_, at);
        waits_.push_back(wait);
        [[maybe_unused]] auto waited = co_await wait->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (!wait->due) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }

    // Moves time forward by `d`, stopping at every wait that falls due on the way; at each stop
    // everything that became ready runs to completion before time moves on.
    void advance(std::chrono::milliseconds d) {
        const time_point end = now_ + d;
        settle();
        for (;;) {
            auto next = next_due();
            if (!next || *next > end) break;
            now_ = *next;
            for (auto& w : waits_) {
                auto wait = w.lock();
                if (wait && !wait->due && wait->at <= now_) {
                    wait->due = true;
                    wait->timer.cancel();
                }
            }
            settle();
        }
        now_ = end;
        settle();
    }

    // Runs what is ready without moving time.
    void settle() {
        if (io_.stopped()) io_.restart();
        for (int i = 0; i < 1'000'000 && io_.poll_one() > 0; ++i) {
        }
    }

private:
    struct Wait {
        Wait(boost::asio::io_context& io, time_point when)
            : at(when), timer(io, boost::asio::steady_timer::time_point::max()) {}
        time_point at;
        bool due = false;
        boost::asio::steady_timer timer;
    };

    std::optional<time_point> next_due() {
        std::erase_if(waits_, [](const std::weak_ptr<Wait>& w) {
            auto wait = w.lock();
            return !wait || wait->due;
        });
        std::optional<time_point> next;
        for (const auto& w : waits_) {
            auto wait = w.lock();
            if (wait && (!next || wait->at < *next)) next = wait->at;
        }
        return next;
    }

    boost::asio::io_context& io_;
    // An hour in, so that "an hour ago" is still a time.
    time_point now_ = time_point(std::chrono::hours(1));
    std::vector<std::weak_ptr<Wait>> waits_;
};

// The manual clock as the tasks see it, whose next waits of one length throw on cue, as a wait
// whose frame cannot be allocated does.
class FaultyClock final : public TaskClock {
public:
    explicit FaultyClock(std::shared_ptr<ManualClock> inner) : inner_(std::move(inner)) {}
    time_point now() const override { return inner_->now(); }
    boost::asio::awaitable<void> wait_until(time_point at) override {
        if (throw_waits > 0 && at - inner_->now() == throw_length) {
            --throw_waits;
            throw std::bad_alloc();
        }
        co_await inner_->wait_until(at);
    }
    int throw_waits = 0;
    std::chrono::milliseconds throw_length{0};

private:
    std::shared_ptr<ManualClock> inner_;
};

}  // namespace sivex::engine::test
