// The key queue's waiting side: a woken reader finds the queue empty again when another reader
// took the key first, and waits on.
#include "key_set.hpp"

namespace asio = boost::asio;

namespace sivex::engine {

asio::awaitable<std::optional<std::string>> KeyQueue::pop() {
    while (items_.empty() && !closed_) co_await changed_.wait();
    if (items_.empty()) co_return std::nullopt;
    std::string key = std::move(items_.front());
    items_.pop_front();
    co_return key;
}

}  // namespace sivex::engine
