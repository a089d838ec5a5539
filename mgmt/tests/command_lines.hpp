// The test drivers' command loop: one command a line on standard input, its
// answer a line on standard output, until "quit" or end of input.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace sivex::testing {

// `driver.run(words)` answers one command.
template <typename Driver>
boost::asio::awaitable<void> serve_command_lines(Driver& driver) {
    namespace asio = boost::asio;
    asio::posix::stream_descriptor in(co_await asio::this_coro::executor, ::dup(0));
    std::string buffer;
    for (;;) {
        auto [ec, n] = co_await asio::async_read_until(in, asio::dynamic_buffer(buffer), '\n',
                                                       asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        std::string line = buffer.substr(0, n - 1);
        buffer.erase(0, n);
        std::vector<std::string> words;
        std::istringstream ss(line);
        for (std::string word; ss >> word;) words.push_back(word);
        if (words.empty()) continue;
        if (words[0] == "quit") break;
        std::string result = co_await driver.run(words);
        std::printf("%s\n", result.c_str());
        std::fflush(stdout);
    }
}

}  // namespace sivex::testing
