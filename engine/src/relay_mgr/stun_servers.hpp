// A STUN list as the relay manager looks it up: literal addresses known at once, names resolved
// by the run's resolver, and those that did not resolve tried again by a later pass.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sivex/engine/relay_mgr.hpp"

namespace sivex::engine {

class StunList {
public:
    // URLs that name no usable server are left out for good.
    explicit StunList(const std::vector<std::string>& urls);

    // Looks up the names not resolved yet; true when any of them resolved now.
    boost::asio::awaitable<bool> look_up(StunResolver resolve);
    // Whether every name has resolved.
    bool complete() const;
    std::size_t unresolved() const;
    // In URL order.
    std::vector<SocketAddr> servers() const;

private:
    struct Entry {
        std::string host;  // empty for a literal address
        std::uint16_t port = 0;
        std::optional<std::vector<SocketAddr>> found;
    };
    std::vector<Entry> entries_;
};

// The Asio resolver's answer for one name (its own thread does the lookup): the run's default
// StunResolver.
boost::asio::awaitable<std::vector<IpAddr>> resolve_stun_name(std::string host, std::uint16_t port);

}  // namespace sivex::engine
