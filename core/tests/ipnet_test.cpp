// Prefix arithmetic, the address text forms and strict address and prefix parsing.
#include <gtest/gtest.h>

#include <string>

#include "sivex/core/ipnet.hpp"

namespace sivex {
namespace {

// Builds an IpNet from text without checking the prefix against the family, so rows can use
// prefixes past the width such as 40 or 255. A parse failure is recorded as a test failure, and
// the row still runs with a default IpAddr.
IpNet net(const char* addr, unsigned prefix) {
    auto a = parse_ip(addr);
    EXPECT_TRUE(a) << addr;
    return IpNet{a.value_or(IpAddr{}), static_cast<std::uint8_t>(prefix)};
}

TEST(IpNetNetwork, Table) {
    struct Case {
        const char* addr;
        unsigned prefix;
        const char* network;
    };
    const Case cases[] = {
        {"10.1.2.3", 8, "10.0.0.0"},       {"10.1.2.3", 0, "0.0.0.0"},
        {"10.1.2.3", 32, "10.1.2.3"},      {"10.1.2.3", 40, "10.1.2.3"},
        {"10.1.2.3", 255, "10.1.2.3"},     {"192.168.77.200", 27, "192.168.77.192"},
        {"100.64.0.5", 16, "100.64.0.0"},  {"10.1.2.3", 31, "10.1.2.2"},
        {"2001:db8:1:2::1", 32, "2001:db8::"}, {"2001:db8::1", 0, "::"},
        {"2001:db8::1", 127, "2001:db8::"}, {"2001:db8::1", 128, "2001:db8::1"},
        {"2001:db8::1", 200, "2001:db8::1"}, {"fd00:abcd::ff", 12, "fd00::"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fmt_ip(ipnet_network(net(c.addr, c.prefix))), c.network) << c.addr << "/" << c.prefix;
}

// outer contains inner only when both are the same family, inner's prefix is at least outer's, and
// the first outer-prefix bits agree. Even /0 does not cross families, and a /40 outer cannot hold
// a /32 inner.
TEST(IpNetContains, Table) {
    struct Case {
        IpNet outer, inner;
        bool contains;
    };
    const Case cases[] = {
        {net("10.0.0.0", 8), net("10.1.0.0", 16), true},
        {net("10.1.0.0", 16), net("10.0.0.0", 8), false},
        {net("10.0.0.0", 8), net("11.0.0.0", 16), false},
        {net("0.0.0.0", 0), net("203.0.113.7", 32), true},
        {net("0.0.0.0", 0), net("::", 0), false},
        {net("::", 0), net("10.0.0.0", 8), false},
        {net("10.9.9.9", 8), net("10.1.0.0", 16), true},  // host bits of outer do not matter
        {net("10.1.2.3", 32), net("10.1.2.3", 32), true},
        {net("10.1.2.3", 40), net("10.1.2.3", 32), false},
        {net("2001:db8::", 32), net("2001:db8:ffff::", 48), true},
        {net("2001:db8::", 32), net("2001:db9::", 48), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ipnet_contains(c.outer, c.inner), c.contains)
            << fmt_ipnet(c.outer) << " contains " << fmt_ipnet(c.inner);
}

// The address is printed as stored, with host bits kept, and the prefix is printed even when it is
// out of range. In IPv6 text, "::" replaces the longest run of two or more zero groups. In
// 1:0:0:1:0:0:0:1 the runs have lengths 2 and 3, so the second one is shortened. Hex is lowercase
// with leading zeros dropped.
TEST(FmtIpnet, TextForms) {
    struct Case {
        const char* addr;
        unsigned prefix;
        const char* text;
    };
    const Case cases[] = {
        {"100.64.0.5", 16, "100.64.0.5/16"},
        {"10.1.2.3", 8, "10.1.2.3/8"},  // host bits kept
        {"0.0.0.0", 0, "0.0.0.0/0"},
        {"10.0.0.1", 255, "10.0.0.1/255"},
        {"2001:0DB8:0000:0000:0000:0000:0000:0001", 64, "2001:db8::1/64"},
        {"2001:db8:0:0:1:0:0:1", 128, "2001:db8::1:0:0:1/128"},    // longest run; first on a tie
        {"1:0:0:1:0:0:0:1", 128, "1:0:0:1::1/128"},
        {"2001:db8:0:1:1:1:1:1", 128, "2001:db8:0:1:1:1:1:1/128"},  // one zero group stays
        {"::", 0, "::/0"},
        {"::1", 128, "::1/128"},
        {"1::", 16, "1::/16"},
        {"fe80::ABCD", 10, "fe80::abcd/10"},
        {"::ffff:1.2.3.4", 128, "::ffff:1.2.3.4/128"},
        {"::1.2.3.4", 128, "::102:304/128"},  // IPv4-compatible has no dotted form
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_ipnet(net(c.addr, c.prefix)), c.text) << c.addr;
}

// Only a bare address is accepted. An IPv4 octet with a leading zero, a prefix, surrounding white
// space, a zone, brackets or a ninth IPv6 group all make the parse fail.
TEST(ParseIp, RefusesAnythingButABareAddress) {
    for (const char* bad : {"", "01.2.3.4", "1.2.3", "1.2.3.4.5", "256.1.1.1", "10.0.0.0/8", " 1.2.3.4",
                            "1.2.3.4 ", "fe80::1%eth0", "[::1]", "::g", "1:2:3:4:5:6:7:8:9"})
        EXPECT_FALSE(parse_ip(bad)) << bad;
    // The explicit length 12 keeps the NUL and "junk" inside the view, so the parser has to honour
    // the view's length rather than stop at the NUL.
    EXPECT_FALSE(parse_ip(std::string_view("1.2.3.4\0junk", 12)));
    EXPECT_TRUE(parse_ip("0.0.0.0"));
    EXPECT_TRUE(parse_ip("::ffff:10.0.0.1"));
}

TEST(DefaultWgIface, IsWt0) { EXPECT_EQ(default_wg_iface(), "wt0"); }

TEST(ParseIpnet, Table) {
    struct Case {
        std::string text;
        std::string want;  // fmt_ipnet of the result, or the error text
    };
    const Case cases[] = {
        {"10.1.2.3", "10.1.2.3/32"},
        {"fd00::1", "fd00::1/128"},
        {"10.0.0.0/+8", "10.0.0.0/8"},
        {"10.1.2.3/24", "10.1.2.3/24"},
        {"10.0.0.0/40", "10.0.0.0/40"},
        {"fd00::/255", "fd00::/255"},
        {"10.0.0.0/300", "invalid prefix in \"10.0.0.0/300\""},
        {"10.0.0.0/", "invalid prefix in \"10.0.0.0/\""},
        {"10.0.0.0/8/9", "invalid prefix in \"10.0.0.0/8/9\""},
        {"10.0.0.0/-8", "invalid prefix in \"10.0.0.0/-8\""},
        {"10.0.0.0/+", "invalid prefix in \"10.0.0.0/+\""},
        {"10.0.0/8", "invalid ip in \"10.0.0/8\""},
        {"", "invalid ip in \"\""},
        {"fe80::1%eth0", "invalid ip in \"fe80::1%eth0\""},
        {"a\"b\\c\td\n\x01", "invalid ip in \"a\\\"b\\\\c\\td\\n\\u{1}\""},
        {std::string("x\0y", 3), "invalid ip in \"x\\0y\""},
        {"\u200b10.0.0.1/8", "invalid ip in \"\\u{200b}10.0.0.1/8\""},
    };
    for (const auto& c : cases) {
        auto got = parse_ipnet(c.text);
        // A success is compared through fmt_ipnet, so one string column covers both outcomes.
        EXPECT_EQ(got ? fmt_ipnet(*got) : got.error(), c.want) << c.text;
    }
}

}  // namespace
}  // namespace sivex
