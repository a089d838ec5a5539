// Relay URL handling: the scheme mapping, the refusal of plain text and the host/port/path split.
#include "sivex/relay/url.hpp"

#include <charconv>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace sivex::relay {

Result<RelayTarget> relay_target(std::string_view relay_url) {
    std::string mapped;
    if (relay_url.starts_with("rels://")) mapped = fmt::format("wss://{}", relay_url.substr(7));
    else if (relay_url.starts_with("rel://")) mapped = fmt::format("ws://{}", relay_url.substr(6));
    else mapped = std::string(relay_url);
    while (mapped.ends_with('/')) mapped.pop_back();
    // The suffix is added before the scheme checks, so an unknown scheme's error shows it too, as
    // in "not a ws url: relay.test/relay".
    mapped += "/relay";

    if (mapped.starts_with("ws://"))
        return fail(fmt::format("relay yalniz TLS ile destekleniyor; '{}' duz metin (rel://)              "
                                "\u2014 rels:// kullanin (uretimde TLS'i Traefik sonlandirir)",
                                relay_url));
    if (!mapped.starts_with("wss://")) return fail(fmt::format("not a ws url: {}", mapped));

    RelayTarget t;
    std::string_view rest = std::string_view(mapped).substr(6);
    std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    t.path = std::string(rest.substr(slash));  // the mapped URL always has "/relay" after the authority
    // Takes the last colon, so "[::1]:9000" splits into "[::1]" and "9000". With no colon, the
    // port keeps RelayTarget's default, which the tests expect to be 443.
    std::size_t colon = authority.rfind(':');
    std::string_view host = authority;
    if (colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        std::string_view port = authority.substr(colon + 1);
        // Parsing into the 16-bit port rejects 65536 as out of range. An empty port
        // ("relay.test:") or one with any non-digit ("x1") also gives "bad port".
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), t.port);
        if (port.empty() || ec != std::errc() || end != port.data() + port.size()) return fail("bad port");
    }
    // An IPv6 literal keeps its brackets in the URL only.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    t.host = std::string(host);
    t.ws_url = std::move(mapped);
    return t;
}

// An address literal is accepted at once. Otherwise the text must be a DNS name: one trailing dot
// is dropped, at most 253 characters, labels of 1 to 63 characters made of letters, digits, '-' or
// '_', and no label may start or end with '-'.
bool valid_server_name(std::string_view host) {
    boost::system::error_code ec;
    boost::asio::ip::make_address(std::string(host), ec);
    if (!ec) return true;
    if (host.ends_with('.')) host.remove_suffix(1);
    if (host.empty() || host.size() > 253) return false;
    std::size_t start = 0;
    // Walks label by label. Doubled or leading dots give an empty label and are refused, and the
    // last label ends the loop through the break.
    while (start <= host.size()) {
        std::size_t dot = host.find('.', start);
        std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!ok) return false;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

}  // namespace sivex::relay
