// Clients that never stop sending: a second thread writes to each socket in turn, so that the
// server's receive queue is never found empty, until the server ends the connection (a write
// fails with a reset or a broken pipe) or the flood is stopped. A single-threaded server never
// outpaces it, which is the point: a loop that waits for the socket to go quiet never ends.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace sivex::probe {

class Flood {
public:
    explicit Flood(std::vector<int> fds)
        : fds_(std::move(fds)), ended_(std::make_unique<std::atomic<bool>[]>(fds_.size())), thread_([this] { run(); }) {}
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    ~Flood() { stop(); }

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Whether the server ended the i-th connection.
    bool ended(std::size_t i) const { return ended_[i]; }
    std::size_t ended_count() const {
        std::size_t n = 0;
        for (std::size_t i = 0; i < fds_.size(); ++i) n += ended_[i];
        return n;
    }

private:
    void run() {
        static const char block[4096] = {};
        // A bound of its own, so that a test whose server never ends a connection still ends.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            bool wrote = false, open = false;
            for (std::size_t i = 0; i < fds_.size(); ++i) {
                if (ended_[i]) continue;
                open = true;
                const ssize_t n = ::send(fds_[i], block, sizeof block, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0) wrote = true;
                else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) ended_[i] = true;
            }
            if (!open) return;
            if (!wrote) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }

    std::vector<int> fds_;
    std::unique_ptr<std::atomic<bool>[]> ended_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs what is ready, a bounded number of handlers at a time: a server reading a flood always has
// more, and an unbounded poll would never come back to the test.
inline void poll_some(boost::asio::io_context& io) {
    for (int i = 0; i < 1000 && io.poll_one(); ++i) {
    }
}

}  // namespace sivex::probe
