// Runs one coroutine to completion on a fresh io_context, under a deadline (tests only).
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace sivex::wg {

// `make` receives the io_context and returns the awaitable to run.
template <class Make>
auto run_sync(Make make, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    boost::asio::io_context io(1);
    using T = typename decltype(make(io))::value_type;
    std::optional<T> result;
    std::exception_ptr failed;
    boost::asio::co_spawn(io, make(io), [&](std::exception_ptr e, T v) {
        if (e) failed = e;
        else result.emplace(std::move(v));
    });
    io.run_for(deadline);
    if (failed) std::rethrow_exception(failed);
    if (!result) throw std::runtime_error("coroutine did not finish before the deadline");
    return std::move(*result);
}

}  // namespace sivex::wg
