// A test client's view of a local listener over loopback: the wait for kernel state that
// follows at once, and what became of a connection.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>

namespace sivex::probe {

// Waits until `ready` holds; false after 10 s. For state that follows at once (a delivery on
// loopback, a queued connection): the bound only ends a test whose fault is that it never does.
template <class Ready>
bool soon(Ready ready) {
    for (int i = 0; i < 10'000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// "ended": the listener closed the connection without a reply; "held": still open, no reply;
// else "replied".
inline std::string state_of(boost::asio::ip::tcp::socket& s) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return "held";
    char c;
    return ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0 ? "ended" : "replied";
}

// All the listener sends until it closes the connection.
inline std::string read_to_end(boost::asio::ip::tcp::socket& s) {
    std::string got;
    boost::system::error_code ec;
    boost::asio::read(s, boost::asio::dynamic_buffer(got), ec);
    return got;
}

}  // namespace sivex::probe
