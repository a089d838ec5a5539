// STUN URL texts ("stun:host:port", "stuns:...") to socket addresses for the ICE agents. Names are
// looked up with the resolver's own thread, never on the loop's: a slow DNS server must not stall
// apply, the relay or the proxies.
#include "stun_servers.hpp"

#include <algorithm>
#include <charconv>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace sivex::engine {
namespace {

namespace asio = boost::asio;

std::string_view trim(std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
    return t;
}

void strip_all(std::string_view& t, std::string_view prefix) {
    while (t.starts_with(prefix)) t.remove_prefix(prefix.size());
}

// A literal address, or a name with its port; none for a URL that names no usable server.
struct StunTarget {
    std::optional<SocketAddr> literal;
    std::string host;
    std::uint16_t port = 0;
};

std::optional<StunTarget> parse_stun_url(std::string_view url) {
    std::string_view t = trim(url);
    strip_all(t, "stuns:");
    strip_all(t, "stun:");
    strip_all(t, "//");
    std::string text(t);
    if (text.find(':') == std::string::npos) text += ":3478";
    if (auto literal = parse_socket_addr(text)) return StunTarget{.literal = *literal, .host = {}, .port = 0};
    auto colon = text.rfind(':');
    std::string_view port_text = std::string_view(text).substr(colon + 1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
        return std::nullopt;
    return StunTarget{.literal = std::nullopt, .host = text.substr(0, colon), .port = static_cast<std::uint16_t>(port)};
}

}  // namespace

StunList::StunList(const std::vector<std::string>& urls) {
    for (const auto& url : urls) {
        auto target = parse_stun_url(url);
        if (!target) continue;
        if (target->literal)
            entries_.push_back(Entry{.host = {}, .port = 0, .found = std::vector<SocketAddr>{*target->literal}});
        else
            entries_.push_back(Entry{.host = std::move(target->host), .port = target->port, .found = std::nullopt});
    }
}

asio::awaitable<bool> StunList::look_up(StunResolver resolve) {
    bool any = false;
    // A name whose lookup throws costs only that name: the names after it are still looked up,
    // and the pass throws its first throw only at its end.
    std::exception_ptr thrown;
    for (auto& entry : entries_) {
        if (entry.found) continue;
        std::vector<IpAddr> addrs;
        try {
            addrs = co_await resolve(entry.host, entry.port);
        } catch (...) {
            if (!thrown) thrown = std::current_exception();
        }
        // Our stop is told by the stop itself, and it ends the pass at once.
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) break;
        if (addrs.empty()) continue;
        std::vector<SocketAddr> found;
        for (const auto& addr : addrs) found.push_back(SocketAddr{addr, entry.port});
        entry.found = std::move(found);
        any = true;
    }
    if (thrown) std::rethrow_exception(thrown);
    co_return any;
}

bool StunList::complete() const { return unresolved() == 0; }

std::size_t StunList::unresolved() const {
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.found; }));
}

std::vector<SocketAddr> StunList::servers() const {
    std::vector<SocketAddr> out;
    for (const auto& entry : entries_)
        if (entry.found) out.insert(out.end(), entry.found->begin(), entry.found->end());
    return out;
}

asio::awaitable<std::vector<IpAddr>> resolve_stun_name(std::string host, std::uint16_t port) {
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    std::vector<IpAddr> out;
    if (ec) co_return out;
    for (const auto& entry : results) out.push_back(entry.endpoint().address());
    co_return out;
}

}  // namespace sivex::engine
