// parse_wg_dump: the strict reader of `wg show IF dump`.
#include "sivex/wg/peer_dump.hpp"

#include <fmt/format.h>

#include <charconv>
#include <set>

#include "sivex/core/utf8.hpp"

namespace sivex::wg {

namespace {

// Column counts: the first line describes the interface and every later line describes one peer.
constexpr std::size_t kInterfaceFields = 4;
constexpr std::size_t kPeerFields = 8;

// A field as an error quotes it: the output is read as raw bytes.
std::string shown(std::string_view field) { return lossy_utf8(field); }

// Always returns at least one part. Empty text gives one empty part, and a trailing separator
// gives an empty last part, so "a\tb\t" splits into three fields and then fails the field-count
// checks.
std::vector<std::string_view> split(std::string_view text, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

template <class T>
bool parse_decimal(std::string_view text, T& out) {
    // Only plain digits get through, so signs, spaces and a "0x" prefix are refused before
    // from_chars runs. from_chars then reports a value too large for T, so "256" into a uint8_t
    // fails.
    if (text.empty() || text.size() > 20) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

// Exactly the 44 characters of a key's base64 form (the shared key reader
// trims white space, which a column of this output never carries).
bool parse_key_column(std::string_view text, WgKey* out) {
    if (text.size() != 44) return false;
    auto key = key_from_base64(text);
    if (!key) return false;
    // out may be null when only validity matters, as in is_key_or_none.
    if (out) *out = *key;
    return true;
}

bool is_key_or_none(std::string_view text) {
    return text == "(none)" || parse_key_column(text, nullptr);
}

std::optional<IpNet> parse_allowed_ip(std::string_view text) {
    std::size_t slash = text.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    auto ip = parse_ip(text.substr(0, slash));
    std::uint8_t prefix = 0;
    if (!ip || !parse_decimal(text.substr(slash + 1), prefix)) return std::nullopt;
    if (prefix > (ip->is_v4() ? 32 : 128)) return std::nullopt;
    return IpNet{*ip, prefix};
}

// "(none)", "203.0.113.7:51820", "[2001:db8::1]:51820" or "[fe80::1%eth0]:51820".
bool parse_endpoint(std::string_view text, DevicePeer& peer) {
    if (text == "(none)") return true;
    // Splits on the last colon, since an IPv6 host holds colons itself: "[2001:db8::1]:51820"
    // gives host "[2001:db8::1]" and port "51820".
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view host = text.substr(0, colon);
    std::uint16_t port = 0;
    if (!parse_decimal(text.substr(colon + 1), port)) return false;
    bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) {
        host = host.substr(1, host.size() - 2);
        // The zone is cut off before parse_ip, and endpoint_zoned records that the stored endpoint
        // lacks it. An empty zone, as in "[fe80::1%]:51820", is refused.
        if (std::size_t pct = host.find('%'); pct != std::string_view::npos) {
            if (pct + 1 == host.size()) return false;
            host = host.substr(0, pct);
            peer.endpoint_zoned = true;
        }
    }
    auto ip = parse_ip(host);
    // An IPv6 host is accepted only in brackets and an IPv4 host only without them, so an
    // unbracketed "2001:db8::1:51820" fails.
    if (!ip || ip->is_v6() != bracketed) return false;
    peer.endpoint = Endpoint{*ip, port};
    return true;
}

// Only validates: none of the interface line's values reach the returned peers.
std::expected<void, std::string> check_interface_line(std::string_view line) {
    auto f = split(line, '\t');
    if (f.size() != kInterfaceFields)
        return std::unexpected(
            fmt::format("line 1: {} fields, expected {}", f.size(), kInterfaceFields));
    if (!is_key_or_none(f[0])) return std::unexpected("line 1: bad private key");
    if (!is_key_or_none(f[1])) return std::unexpected("line 1: bad public key");
    std::uint16_t port = 0;
    if (!parse_decimal(f[2], port))
        return std::unexpected(fmt::format("line 1: bad listen port `{}`", shown(f[2])));
    std::uint32_t mark = 0;
    // The fwmark is either "off" or "0x" followed by one to eight hex digits, the most a uint32
    // holds; "0x" alone is too short.
    bool mark_ok = f[3] == "off" ||
                   (f[3].size() > 2 && f[3].size() <= 10 && f[3].starts_with("0x") &&
                    std::from_chars(f[3].data() + 2, f[3].data() + f[3].size(), mark, 16).ptr ==
                        f[3].data() + f[3].size());
    if (!mark_ok) return std::unexpected(fmt::format("line 1: bad fwmark `{}`", shown(f[3])));
    return {};
}

std::expected<DevicePeer, std::string> parse_peer_line(std::string_view line, std::size_t n) {
    auto f = split(line, '\t');
    if (f.size() != kPeerFields)
        return std::unexpected(
            fmt::format("line {}: {} fields, expected {}", n, f.size(), kPeerFields));
    DevicePeer peer;
    if (!parse_key_column(f[0], &peer.public_key))
        return std::unexpected(fmt::format("line {}: bad public key", n));
    if (!is_key_or_none(f[1])) return std::unexpected(fmt::format("line {}: bad preshared key", n));
    if (!parse_endpoint(f[2], peer))
        return std::unexpected(fmt::format("line {}: bad endpoint `{}`", n, shown(f[2])));
    if (f[3] != "(none)") {
        for (std::string_view item : split(f[3], ',')) {
            auto net = parse_allowed_ip(item);
            if (!net)
                return std::unexpected(fmt::format("line {}: bad allowed IP `{}`", n, shown(item)));
            peer.allowed_ips.push_back(*net);
        }
    }
    const char* counters[] = {"latest handshake", "received bytes", "sent bytes"};
    // The handshake time and byte counters must be unsigned decimals but are not kept.
    for (std::size_t i = 0; i < 3; ++i) {
        std::uint64_t value = 0;
        if (!parse_decimal(f[4 + i], value))
            return std::unexpected(
                fmt::format("line {}: bad {} `{}`", n, counters[i], shown(f[4 + i])));
    }
    // "off" leaves keepalive_secs at whatever DevicePeer starts it with.
    if (f[7] != "off" && !parse_decimal(f[7], peer.keepalive_secs))
        return std::unexpected(
            fmt::format("line {}: bad persistent keepalive `{}`", n, shown(f[7])));
    return peer;
}

}  // namespace

std::expected<std::vector<DevicePeer>, std::string> parse_wg_dump(std::string_view out) {
    if (out.empty()) return std::unexpected("no interface line");
    // Output whose last line lacks its newline is treated as cut short and refused.
    if (out.back() != '\n') return std::unexpected("output ends inside a line");
    // Dropping the final newline keeps split from adding an empty last line; lines[0] then always
    // exists, even for output of just "\n".
    out.remove_suffix(1);
    auto lines = split(out, '\n');
    if (auto ok = check_interface_line(lines[0]); !ok)
        return std::unexpected(std::move(ok.error()));

    std::vector<DevicePeer> peers;
    peers.reserve(lines.size() - 1);
    std::set<WgKey> seen;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto peer = parse_peer_line(lines[i], i + 1);
        if (!peer) return std::unexpected(std::move(peer.error()));
        // The whole parse fails on a repeated public key rather than keeping either entry.
        if (!seen.insert(peer->public_key).second)
            return std::unexpected(fmt::format("line {}: peer listed twice", i + 1));
        peers.push_back(std::move(*peer));
    }
    return peers;
}

}  // namespace sivex::wg
