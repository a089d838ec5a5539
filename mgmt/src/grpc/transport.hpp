// Byte streams a channel's HTTP/2 session runs over: plain TCP or TLS, connected with a deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "sivex/core/error.hpp"
#include "sivex/mgmt/grpc/url.hpp"

namespace sivex::mgmt::grpc {

class Transport {
public:
    virtual ~Transport() = default;
    virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
        boost::asio::mutable_buffer buf) = 0;
    virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> write(
        boost::asio::const_buffer buf) = 0;
    virtual void close() = 0;
};

struct TransportOptions {
    std::chrono::milliseconds connect_timeout;
    std::string extra_roots_pem;
};

// TCP connect (and TLS handshake for https) within the timeout. The error is the transport
// fault: "unsupported scheme {}", "missing scheme", a refused connection, a failed verification...
boost::asio::awaitable<Result<std::unique_ptr<Transport>>> open_transport(const ServiceUrl& url,
                                                                          const TransportOptions& options);

}  // namespace sivex::mgmt::grpc
