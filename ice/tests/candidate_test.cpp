// Candidate lines, foundations and prefix membership.
#include <gtest/gtest.h>

#include "sivex/ice/candidate.hpp"

namespace sivex::ice {
namespace {

// Parses the text with the throwing form of make_address, so a malformed literal in a table fails
// the test by exception rather than yielding a default address.
IpAddr ip(const char* text) { return boost::asio::ip::make_address(text); }

// The expected foundations are fixed strings: the same address gives a different foundation as
// Host than as Srflx, and IPv6 is covered too.
TEST(Candidate, Foundations) {
    struct Case {
        CandidateKind kind;
        const char* address;
        const char* foundation;
    } cases[] = {
        {CandidateKind::Host, "192.0.2.1", "682fa90"},
        {CandidateKind::Host, "198.51.100.7", "fbd68caf"},
        {CandidateKind::Srflx, "192.0.2.1", "6744e85e"},
        {CandidateKind::Host, "2001:db8::1", "f2b7dbb8"},
    };
    for (const auto& c : cases) EXPECT_EQ(candidate_foundation(c.kind, ip(c.address)), c.foundation) << c.address;
}

// Each candidate must survive format_candidate followed by parse_candidate unchanged, with every
// field compared through operator==.
TEST(Candidate, LineFormatAndRoundTrip) {
    Candidate host{.foundation = candidate_foundation(CandidateKind::Host, ip("192.0.2.1")),
                   .component = 1,
                   .priority = kHostPriority,
                   .address = udp::endpoint(ip("192.0.2.1"), 51820),
                   .related = std::nullopt,
                   .kind = CandidateKind::Host};
    // A host line carries no raddr/rport, and kHostPriority prints as the decimal 2130706431.
    EXPECT_EQ(format_candidate(host), "candidate:682fa90 1 udp 2130706431 192.0.2.1 51820 typ host");
    EXPECT_EQ(parse_candidate(format_candidate(host)), host);

    // The foundation is set by hand to the table's IPv6 Host value; only the round trip is checked
    // here, not the exact text.
    Candidate v6 = host;
    v6.foundation = "f2b7dbb8";
    v6.address = udp::endpoint(ip("2001:db8::1"), 9);
    EXPECT_EQ(parse_candidate(format_candidate(v6)), v6);

    // The srflx copy keeps the host's foundation, so the round trip only checks that parsing keeps
    // the foundation text and does not recompute it.
    Candidate srflx = host;
    srflx.kind = CandidateKind::Srflx;
    srflx.priority = kSrflxPriority;
    srflx.related = udp::endpoint(ip("0.0.0.0"), 40000);
    EXPECT_EQ(format_candidate(srflx),
              "candidate:682fa90 1 udp 1694498815 192.0.2.1 51820 typ srflx raddr 0.0.0.0 rport 40000");
    EXPECT_EQ(parse_candidate(format_candidate(srflx)), srflx);
}

TEST(Candidate, ParseTable) {
    struct Case {
        // Per case: "UDP" is accepted in any case, "tcp" and a missing "typ" are refused, and the
        // "candidate:" prefix, padding and a leading "+" are optional. A non-numeric rport drops
        // the related address without failing. A later well-formed raddr/rport pair is kept, and
        // an unknown trailing extension is ignored. Port 70000, octet 256, a negative priority, an
        // unknown type and a bare "typ" all fail.
        const char* line;
        bool parses;
        bool related;
    } cases[] = {
        {"candidate:1 1 UDP 100 192.0.2.1 9 typ srflx raddr 0.0.0.0 rport 40000", true, true},
        {"candidate:1 1 tcp 100 192.0.2.1 9 typ srflx raddr 0.0.0.0 rport 40000", false, false},
        {"candidate:1 1 udp 100 192.0.2.1 9 srflx raddr 0.0.0.0 rport 40000", false, false},
        {"  7 1 udp +100 192.0.2.1 9 typ host  ", true, false},
        {"candidate:1 1 udp 100 192.0.2.1 9 typ host raddr 10.0.0.1 rport x", true, false},
        {"candidate:1 1 udp 100 192.0.2.1 9 typ host raddr rport 5 raddr 10.0.0.1 rport 5", true, true},
        {"candidate:1 1 udp 100 192.0.2.1 9 typ host generation 0", true, false},
        {"candidate:1 1 udp 100 192.0.2.1 70000 typ host", false, false},
        {"candidate:1 1 udp 100 192.0.2.256 9 typ host", false, false},
        {"candidate:1 1 udp -1 192.0.2.1 9 typ host", false, false},
        {"candidate:1 1 udp 100 192.0.2.1 9 typ tcp", false, false},
        {"candidate:1 1 udp 100 192.0.2.1 9 typ", false, false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_candidate(c.line);
        EXPECT_EQ(parsed.has_value(), c.parses) << c.line;
        // The related flag is checked only when the line parsed.
        if (parsed) EXPECT_EQ(parsed->related.has_value(), c.related) << c.line;
    }
    auto p = parse_candidate("candidate:1 1 UDP 100 192.0.2.1 9 typ srflx raddr 0.0.0.0 rport 40000");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->priority, 100u);
    EXPECT_EQ(p->kind, CandidateKind::Srflx);
    EXPECT_EQ(p->related, udp::endpoint(ip("0.0.0.0"), 40000));
    // Without the "candidate:" prefix the first token, after leading spaces, becomes the
    // foundation.
    EXPECT_EQ(parse_candidate("  7 1 udp +100 192.0.2.1 9 typ host")->foundation, "7");
}

TEST(Candidate, AddressInPrefixes) {
    std::vector<IpNet> nets{{ip("100.64.0.1"), 10}, {ip("fd00::1"), 200}};
    struct Case {
        const char* address;
        bool inside;
    } cases[] = {
        {"100.127.255.255", true}, {"100.128.0.0", false}, {"fd00::1", true},
        {"fd00::2", false},  // a length past 128 is the whole address
        {"::ffff:100.64.0.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(addr_in_prefixes(ip(c.address), nets), c.inside) << c.address;
    // Length 0 matches every address of the same family, but an IPv6 address never matches an IPv4
    // prefix, and neither does an IPv4-mapped one.
    EXPECT_TRUE(addr_in_prefixes(ip("8.8.8.8"), {{ip("1.2.3.4"), 0}}));
    EXPECT_FALSE(addr_in_prefixes(ip("::1"), {{ip("1.2.3.4"), 0}}));
}

TEST(Candidate, InterfaceAddressesOfLoopback) {
    EXPECT_TRUE(interface_addresses("").empty());
    auto lo = interface_addresses("lo");
    EXPECT_NE(std::find(lo.begin(), lo.end(), IpNet{ip("127.0.0.1"), 8}), lo.end());
    for (const auto& a : host_addresses("")) {
        EXPECT_FALSE(a.is_loopback()) << fmt_ip(a);
        EXPECT_FALSE(a.is_v6() && a.to_v6().is_link_local()) << fmt_ip(a);
    }
}

}  // namespace
}  // namespace sivex::ice
