// The supervisor of long-lived tasks, with a task, a pause and a report that fail on cue: it runs
// the task again after a pause, never spins on a pause that keeps failing, and nothing it catches
// ends it.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "../src/supervise.hpp"

namespace sivex::engine::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A supervised task whose runs, pauses and reports fail by call number.
struct Script {
    asio::io_context io;
    asio::cancellation_signal stop_signal;
    bool stop = false;
    int runs = 0, pauses = 0, reports = 0;
    int runs_that_throw = 1;          // the first this many runs throw
    int pauses_that_throw = 0;        // the first this many pauses throw std::bad_alloc
    int reports_that_throw = 0;       // the first this many reports throw,
    bool report_throws_bad_alloc = true;  // std::bad_alloc, else an int
    std::vector<std::string> reported;
    // A stop posted while this pause (by number) throws, or from the first report; how many
    // pauses had been taken when it ran.
    int post_stop_at_pause = 0;
    bool post_stop_at_report = false;
    bool pauses_hold = false;  // a pause that succeeds lasts until our stop
    std::chrono::milliseconds restart = 1h;  // the supervisor's own plain wait
    int pauses_at_stop = -1;
    bool ended = false;
    std::exception_ptr escaped;

    void stop_now() {
        stop = true;
        pauses_at_stop = pauses;
        stop_signal.emit(asio::cancellation_type::terminal);
    }
    void start() {
        Supervised task;
        task.run = [this] { return run(); };
        task.pause = [this] { return pause(); };
        task.stopped = [this] { return stop; };
        task.report = [this](const std::string& error) {
            if (post_stop_at_report && reports == 0) asio::post(io, [this] { stop_now(); });
            if (++reports <= reports_that_throw) {
                if (report_throws_bad_alloc) throw std::bad_alloc();
                throw 42;
            }
            reported.push_back(error);
        };
        task.restart = restart;
        asio::co_spawn(io, supervise(std::move(task)),
                       asio::bind_cancellation_slot(stop_signal.slot(), [this](std::exception_ptr e) {
                           ended = true;
                           escaped = e;
                       }));
    }
    asio::awaitable<void> run() {
        if (++runs <= runs_that_throw) throw std::runtime_error("run blew up");
        co_return;
    }
    asio::awaitable<void> pause() {
        if (++pauses <= pauses_that_throw) {
            if (pauses == post_stop_at_pause) asio::post(io, [this] { stop_now(); });
            throw std::bad_alloc();
        }
        if (!pauses_hold) co_return;
        asio::steady_timer held(io, 1h);
        co_await held.async_wait(asio::use_awaitable);
    }
};

// A pause that keeps failing (a wait whose frame cannot be had) while a stop is posted: the
// supervisor yields before it tries again, so the stop is served after the first failure, not
// after the millionth, and ends the task.
TEST(Supervise, APauseThatKeepsFailingYieldsToAPostedStop) {
    Script s;
    s.runs_that_throw = 1'000'000'000;
    s.pauses_that_throw = 1'000'000;
    s.post_stop_at_pause = 1;
    s.pauses_hold = true;
    s.start();
    s.io.run();
    EXPECT_EQ(s.pauses_at_stop, 1) << "the stop waited for this many failed pauses";
    EXPECT_EQ(s.pauses, 1);
    EXPECT_EQ(s.runs, 1) << "no run again after our stop";
    EXPECT_TRUE(s.ended);
    EXPECT_FALSE(s.escaped);
}

// With no stop to serve, a pause that keeps failing is not tried a million times either: after
// two failures a plain wait of the restart period stands in for it, and the task runs again.
TEST(Supervise, APauseThatKeepsFailingGivesWayToAPlainWait) {
    Script s;
    s.pauses_that_throw = 1'000'000;
    s.restart = 1ms;
    s.start();
    s.io.run();
    EXPECT_EQ(s.pauses, 2) << "the owner's wait, tried twice";
    EXPECT_EQ(s.runs, 2) << "run again after the plain wait";
    EXPECT_TRUE(s.ended);
    EXPECT_FALSE(s.escaped);
}

// The report of a run that threw (its log line) throws, std::bad_alloc among others: the task is
// still run again after its pause, and the supervisor goes on reporting later runs.
TEST(Supervise, AReportThatThrowsStillRunsTheTaskAgain) {
    for (bool bad_alloc : {true, false}) {
        SCOPED_TRACE(bad_alloc ? "std::bad_alloc" : "an int");
        Script s;
        s.runs_that_throw = 2;
        s.reports_that_throw = 1;
        s.report_throws_bad_alloc = bad_alloc;
        s.start();
        s.io.run();
        EXPECT_EQ(s.runs, 3) << "run again after each throw, until a run returns";
        EXPECT_EQ(s.pauses, 2) << "a pause before each run again";
        EXPECT_EQ(s.reported, std::vector<std::string>{"run blew up"}) << "the second run's end is reported";
        EXPECT_TRUE(s.ended);
        EXPECT_FALSE(s.escaped);
    }
}

// Our stop, posted while the supervisor is in each of its waits after a run that threw: the
// owner's pause, its own plain wait that stands in for a pause that failed twice, or posted from
// the report. Each wait lasts an hour unless the stop ends it; it ends the task at once, with no
// run again.
TEST(Supervise, AStopPostedInAnyWaitAfterAThrowEndsTheTaskAtOnce) {
    struct Case {
        const char* name;
        int pauses_that_throw, post_stop_at_pause;
        bool post_stop_at_report;
    } cases[] = {
        {"in the owner's pause", 0, 0, true},
        {"in the plain wait after a pause failed once", 1, 1, false},
        {"in the plain wait that stands in for the pause", 2, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s;
        s.runs_that_throw = 1'000;
        s.pauses_that_throw = c.pauses_that_throw;
        s.post_stop_at_pause = c.post_stop_at_pause;
        s.post_stop_at_report = c.post_stop_at_report;
        s.pauses_hold = true;
        s.start();
        s.io.run_for(5s);
        EXPECT_TRUE(s.ended) << "the stop waited for an hour's wait";
        EXPECT_FALSE(s.escaped);
        EXPECT_EQ(s.runs, 1) << "no run again after our stop";
        EXPECT_EQ(s.reported.size(), 1u);
    }
}

}  // namespace
}  // namespace sivex::engine::test
