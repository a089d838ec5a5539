// The candidate line exchanged through the signal service, both ways.
#include <charconv>

#include <fmt/format.h>

#include "sivex/ice/candidate.hpp"

namespace sivex::ice {

namespace {

// Splits on runs of ASCII whitespace, so leading, trailing and repeated separators give no empty
// tokens; each token views the caller's line, which must outlive the result.
std::vector<std::string_view> tokens(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (i < line.size()) {
        while (i < line.size() && space(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !space(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Parses the whole text as one number or nothing: "+5" with allow_plus gives 5, while "5x", an
// empty string or 70000 as std::uint16_t give nullopt, since from_chars must consume every byte
// and report no range error.
template <typename T>
std::optional<T> number(std::string_view text, bool allow_plus) {
    if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
    T value{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

// Uses the error-code overload so a malformed address becomes nullopt instead of an exception.
std::optional<IpAddr> address(std::string_view text) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return a;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
    return true;
}

// Kind names must match exactly, unlike the transport, which parse_candidate compares
// case-insensitively.
std::optional<CandidateKind> kind_of(std::string_view text) {
    if (text == "host") return CandidateKind::Host;
    if (text == "srflx") return CandidateKind::Srflx;
    if (text == "prflx") return CandidateKind::Prflx;
    if (text == "relay") return CandidateKind::Relay;
    return std::nullopt;
}

}  // namespace

std::string_view kind_text(CandidateKind kind) {
    switch (kind) {
        case CandidateKind::Host: return "host";
        case CandidateKind::Srflx: return "srflx";
        case CandidateKind::Prflx: return "prflx";
        case CandidateKind::Relay: return "relay";
    }
    // Reached only for a value outside the four enumerators.
    return "host";
}

// IPv6 addresses are bracketed so the colon before the port cannot be read as part of the address.
std::string fmt_endpoint(const udp::endpoint& e) {
    if (e.address().is_v6()) return fmt::format("[{}]:{}", fmt_ip(e.address()), e.port());
    return fmt::format("{}:{}", fmt_ip(e.address()), e.port());
}

// Writes the token order parse_candidate reads: foundation, component, transport, priority,
// address, port, "typ", kind, then raddr and rport only when a related address is set.
std::string format_candidate(const Candidate& c) {
    auto line = fmt::format("candidate:{} {} udp {} {} {} typ {}", c.foundation, c.component, c.priority,
                            fmt_ip(c.address.address()), c.address.port(), kind_text(c.kind));
    if (c.related)
        line += fmt::format(" raddr {} rport {}", fmt_ip(c.related->address()), c.related->port());
    return line;
}

std::optional<Candidate> parse_candidate(std::string_view line) {
    auto t = tokens(line);
    // Eight fixed tokens are required, with "typ" at index 6; anything after index 7 is optional
    // extensions.
    if (t.size() < 8 || t[6] != "typ") return std::nullopt;
    Candidate c;
    std::string_view foundation = t[0];
    // The "candidate:" prefix is optional, so both a bare attribute value and a full line parse.
    if (foundation.starts_with("candidate:")) foundation.remove_prefix(10);
    c.foundation = std::string(foundation);
    auto component = number<std::uint16_t>(t[1], false);
    auto priority = number<std::uint32_t>(t[3], true);
    auto ip = address(t[4]);
    auto port = number<std::uint16_t>(t[5], false);
    auto kind = kind_of(t[7]);
    if (!component || !iequals(t[2], "udp") || !priority || !ip || !port || !kind) return std::nullopt;
    c.component = *component;
    c.priority = *priority;
    c.address = udp::endpoint(*ip, *port);
    c.kind = *kind;
    // Scans the extension tokens for raddr; unknown tokens are skipped one at a time, and a later
    // well-formed raddr/rport group replaces an earlier one.
    for (std::size_t i = 8; i < t.size();) {
        if (t[i] != "raddr") {
            ++i;
            continue;
        }
        // A complete group is "raddr A rport P"; if either value fails to parse, only raddr and
        // the token after it are skipped.
        if (i + 3 < t.size() && t[i + 2] == "rport") {
            auto rip = address(t[i + 1]);
            auto rport = number<std::uint16_t>(t[i + 3], false);
            if (rip && rport) {
                c.related = udp::endpoint(*rip, *rport);
                i += 4;
                continue;
            }
        }
        i += 2;  // a lone raddr and its value
    }
    return c;
}

}  // namespace sivex::ice
