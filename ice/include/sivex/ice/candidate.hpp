// ICE candidates: the record, its signalled line form, foundations and the
// address-prefix checks that keep the tunnel's own networks out of the checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "sivex/core/ipnet.hpp"

namespace sivex::ice {

using udp = boost::asio::ip::udp;

enum class CandidateKind : std::uint8_t { Host, Srflx, Prflx, Relay };

inline constexpr std::uint32_t kHostPriority = 0x7EFFFFFF;   // 2130706431
inline constexpr std::uint32_t kSrflxPriority = 0x64FFFFFF;  // 1694498815

struct Candidate {
    std::string foundation;
    std::uint16_t component = 1;
    std::uint32_t priority = 0;
    udp::endpoint address;
    std::optional<udp::endpoint> related;
    CandidateKind kind = CandidateKind::Host;

    friend bool operator==(const Candidate&, const Candidate&) = default;
};

std::string_view kind_text(CandidateKind kind);

// "candidate:{foundation} {component} udp {priority} {ip} {port} typ {kind}"
// [" raddr {ip} rport {port}"].
std::string format_candidate(const Candidate& candidate);
// The lenient reader of candidate lines; none when the mandatory part is malformed.
std::optional<Candidate> parse_candidate(std::string_view line);

// FNV-1a (64-bit) over the kind's type preference and the address octets, low
// 32 bits in lowercase hex: equal for candidates of one kind on one address.
std::string candidate_foundation(CandidateKind kind, const IpAddr& address);

// True when a prefix of the address's family covers it.
bool addr_in_prefixes(const IpAddr& address, const std::vector<IpNet>& prefixes);

// Why a candidate on `address` must not be signalled or checked: "port 0",
// "unspecified", "loopback", "multicast", "broadcast", "link-local" or "overlay"
// (inside one of `overlay`); none when it may. IPv4-mapped IPv6 addresses are
// judged as the IPv4 address they carry. `loopback_allowed` is for agents of one
// test process that can only reach each other over loopback.
std::optional<std::string_view> candidate_refusal(const udp::endpoint& address, const std::vector<IpNet>& overlay,
                                                  bool loopback_allowed);

// The addresses (with prefix lengths) of the interfaces named exactly `name`;
// empty for an empty name or when the list cannot be read.
std::vector<IpNet> interface_addresses(std::string_view name);

// Local addresses worth offering as host candidates: every interface but
// `skip_iface` (the tunnel), without loopback and link-local addresses.
std::vector<IpAddr> host_addresses(std::string_view skip_iface);

// "1.2.3.4:5" or "[2001:db8::1]:5".
std::string fmt_endpoint(const udp::endpoint& endpoint);

}  // namespace sivex::ice
