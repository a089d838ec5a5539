// The key texts the relay manager's tasks share: a locked set (the known peers) and a
// queue of peers waiting for a task (the Offers for the senders, lazy activations).
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "sivex/mgmt/grpc/event.hpp"

namespace sivex::engine {

// A mutex-guarded set of key texts; the lock is held only inside each call.
class KeySet {
public:
    bool contains(const std::string& key) const {
        std::lock_guard lock(mutex_);
        return keys_.contains(key);
    }
    void replace(const std::vector<std::string>& keys) {
        std::lock_guard lock(mutex_);
        keys_ = std::unordered_set<std::string>(keys.begin(), keys.end());
    }

private:
    mutable std::mutex mutex_;
    std::unordered_set<std::string> keys_;
};

// An unbounded queue of key texts, on the loop's thread. Any number of readers may wait: each key
// goes to one of them (the offer senders share one queue; lazy activation reads its own).
class KeyQueue {
public:
    explicit KeyQueue(const boost::asio::any_io_executor& ex) : changed_(ex) {}
    void push(std::string key) {
        if (closed_) return;
        items_.push_back(std::move(key));
        changed_.notify();
    }
    void close() {
        closed_ = true;
        changed_.notify();
    }
    // None once closed and empty.
    boost::asio::awaitable<std::optional<std::string>> pop();

private:
    std::deque<std::string> items_;
    bool closed_ = false;
    mgmt::grpc::Event changed_;
};

}  // namespace sivex::engine
