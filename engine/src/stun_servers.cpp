// STUN URL texts ("stun:host:port", "stuns:...") to socket addresses for the ICE agents.
#include <charconv>
#include <cstring>
#include <netdb.h>
#include <sys/socket.h>

#include "sivex/engine/relay_mgr.hpp"

namespace sivex::engine {
namespace {

// Only spaces, tabs, CR and LF are removed, from both ends.
std::string_view trim(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    return t;
}

// The prefix is removed as often as it repeats, so "stun:stun:host" loses both copies.
void strip_all(std::string_view& t, std::string_view prefix) {
    while (t.starts_with(prefix)) t.remove_prefix(prefix.size());
}

// This appends zero or more addresses for one URL. A URL that cannot be parsed or looked up adds
// nothing and reports nothing.
void resolve_one(std::string_view url, std::vector<SocketAddr>& out) {
    std::string_view t = trim(url);
    strip_all(t, "stuns:");
    strip_all(t, "stun:");
    strip_all(t, "//");
    std::string text(t);
    // A text with no colon gets the standard STUN port 3478, so "stun:stun.example" becomes
    // "stun.example:3478".
    if (text.find(':') == std::string::npos) text += ":3478";
    // An IP literal with a port is taken as it is, with no lookup.
    if (auto literal = parse_socket_addr(text)) {
        out.push_back(*literal);
        return;
    }
    // Anything else is treated as a host name. The last colon splits it, and the port must be a
    // whole decimal number up to 65535, or the URL is dropped.
    auto colon = text.rfind(':');
    std::string host = text.substr(0, colon);
    std::string_view port_text = std::string_view(text).substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) return;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    // No service is passed to the lookup, so the port parsed above is set on every address it
    // returns.
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return;
    // One name can add several entries, one per IPv4 or IPv6 result. Other families are skipped.
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            auto* sa = reinterpret_cast<sockaddr_in*>(ai->ai_addr);
            boost::asio::ip::address_v4::bytes_type b;
            std::memcpy(b.data(), &sa->sin_addr, 4);
            out.push_back(SocketAddr{boost::asio::ip::address_v4(b), static_cast<std::uint16_t>(port)});
        } else if (ai->ai_family == AF_INET6) {
            auto* sa = reinterpret_cast<sockaddr_in6*>(ai->ai_addr);
            boost::asio::ip::address_v6::bytes_type b;
            std::memcpy(b.data(), &sa->sin6_addr, 16);
            out.push_back(SocketAddr{boost::asio::ip::address_v6(b), static_cast<std::uint16_t>(port)});
        }
    }
    ::freeaddrinfo(res);
}

}  // namespace

// The results keep the order of the input URLs, and each URL's addresses keep the order the
// resolver returned them in.
std::vector<SocketAddr> resolve_stun_servers(const std::vector<std::string>& urls) {
    std::vector<SocketAddr> out;
    for (const auto& url : urls) resolve_one(url, out);
    return out;
}

}  // namespace sivex::engine
