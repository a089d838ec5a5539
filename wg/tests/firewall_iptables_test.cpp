// iptables mode: exact argument vectors and real iptables
// in a private network namespace (root only).
#include <gtest/gtest.h>

#include "firewall_test_util.hpp"
#include "sivex/wg/fake_runner.hpp"
#include "sivex/wg/firewall_routes.hpp"
#include "sivex/wg/firewall_state.hpp"

using namespace sivex;
using namespace sivex::wg;
using namespace sivex::wg::test;

namespace {

IpNet net(const char* addr, std::uint8_t prefix) { return IpNet{*parse_ip(addr), prefix}; }

Argv ipt(std::initializer_list<std::string> args) {
    Argv v{"iptables"};
    v.insert(v.end(), args);
    return v;
}

// A private network namespace and no uci on PATH.
class IptablesNs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!enter_private_netns()) GTEST_SKIP() << "needs root for a private network namespace";
        ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    }
    // iptables -S output without the policy lines.
    static std::string listed(const std::string& args) {
        std::string out;
        for (auto& line : split_lines(capture("iptables " + args + " 2>&1")))
            if (!line.starts_with("-P ")) out += line + "\n";
        return out;
    }
    static std::vector<std::string> split_lines(const std::string& text) {
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < text.size()) {
            auto nl = text.find('\n', at);
            out.push_back(text.substr(at, nl - at));
            if (nl == std::string::npos) break;
            at = nl + 1;
        }
        return out;
    }
    UciStore dir_;  // for the state file only
};

CmdResult<void> routes(const UciStore& dir, std::vector<AdvertisedRoute> r, std::vector<Argv>& log) {
    return with_runner(log, [&](Runner& run) { return apply_advertised_routes(run, "wt0", r, dir.paths); });
}

}  // namespace

TEST(IptablesPrimitives, EnsureRuleChecksThenAppends) {
    const Argv rule{"FORWARD", "-i", "wt0", "-d", "10.1.0.0/24", "-j", "ACCEPT"};
    FakeRunner present;
    ASSERT_TRUE(run_sync([&](asio::io_context&) { return ensure_iptables_rule(present, std::nullopt, rule); }));
    EXPECT_EQ(present.argvs(), (std::vector<Argv>{ipt({"-C", "FORWARD", "-i", "wt0", "-d", "10.1.0.0/24", "-j",
                                                       "ACCEPT"})}));

    FakeRunner failing([](const Invocation&) { return FakeRunner::exit(1); });
    auto r = run_sync([&](asio::io_context&) { return ensure_iptables_rule(failing, "nat", rule); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "command `iptables -A FORWARD -i wt0 -d 10.1.0.0/24 -j ACCEPT` failed (status non-zero): ");
    EXPECT_EQ(failing.argvs()[1][1], "-t");

    FakeRunner unstartable([](const Invocation&) { return FakeRunner::spawn_error(ENOENT); });
    r = run_sync([&](asio::io_context&) { return ensure_iptables_rule(unstartable, std::nullopt, rule); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "io error running `iptables`: No such file or directory (os error 2)");
}

TEST_F(IptablesNs, AdvertisedRoutesAddCheckAndWithdraw) {
    std::vector<Argv> log;
    ASSERT_TRUE(routes(dir_, {{net("10.1.0.0", 24), true}, {net("10.2.0.0", 16), false}}, log));
    const std::vector<Argv> want{
        ipt({"-C", "FORWARD", "-i", "wt0", "-d", "10.1.0.0/24", "-j", "ACCEPT"}),
        ipt({"-A", "FORWARD", "-i", "wt0", "-d", "10.1.0.0/24", "-j", "ACCEPT"}),
        ipt({"-C", "FORWARD", "-o", "wt0", "-s", "10.1.0.0/24", "-j", "ACCEPT"}),
        ipt({"-A", "FORWARD", "-o", "wt0", "-s", "10.1.0.0/24", "-j", "ACCEPT"}),
        ipt({"-t", "nat", "-C", "POSTROUTING", "-d", "10.1.0.0/24", "-j", "MASQUERADE"}),
        ipt({"-t", "nat", "-A", "POSTROUTING", "-d", "10.1.0.0/24", "-j", "MASQUERADE"}),
        ipt({"-C", "FORWARD", "-i", "wt0", "-d", "10.2.0.0/16", "-j", "ACCEPT"}),
        ipt({"-A", "FORWARD", "-i", "wt0", "-d", "10.2.0.0/16", "-j", "ACCEPT"}),
        ipt({"-C", "FORWARD", "-o", "wt0", "-s", "10.2.0.0/16", "-j", "ACCEPT"}),
        ipt({"-A", "FORWARD", "-o", "wt0", "-s", "10.2.0.0/16", "-j", "ACCEPT"}),
    };
    EXPECT_EQ(log, want);
    const std::string forward = listed("-S FORWARD");
    const std::string nat = listed("-t nat -S POSTROUTING");
    EXPECT_EQ(forward,
              "-A FORWARD -d 10.1.0.0/24 -i wt0 -j ACCEPT\n-A FORWARD -s 10.1.0.0/24 -o wt0 -j ACCEPT\n"
              "-A FORWARD -d 10.2.0.0/16 -i wt0 -j ACCEPT\n-A FORWARD -s 10.2.0.0/16 -o wt0 -j ACCEPT\n");
    EXPECT_EQ(nat, "-A POSTROUTING -d 10.1.0.0/24 -j MASQUERADE\n");
    EXPECT_EQ(read_text(dir_.paths.state_file),
              "{\n  \"routes\": {\n    \"10.1.0.0/24\": {\n      \"zone\": \"\",\n      \"masq_dest\": true\n    },\n"
              "    \"10.2.0.0/16\": {\n      \"zone\": \"\",\n      \"masq_dest\": false\n    }\n  },\n"
              "  \"zones\": {}\n}");

    // Repeated: only checks, no duplicates.
    log.clear();
    ASSERT_TRUE(routes(dir_, {{net("10.1.0.0", 24), true}, {net("10.2.0.0", 16), false}}, log));
    for (const auto& argv : log) EXPECT_TRUE(argv[1] == "-C" || argv[3] == "-C");
    EXPECT_EQ(listed("-S FORWARD"), forward);
    EXPECT_EQ(listed("-t nat -S POSTROUTING"), nat);

    // 10.1.0.0/24 withdrawn, 10.2.0.0/16 now masqueraded.
    log.clear();
    ASSERT_TRUE(routes(dir_, {{net("10.2.0.0", 16), true}}, log));
    EXPECT_EQ(std::vector<Argv>(log.end() - 3, log.end()),
              (std::vector<Argv>{ipt({"-D", "FORWARD", "-i", "wt0", "-d", "10.1.0.0/24", "-j", "ACCEPT"}),
                                 ipt({"-D", "FORWARD", "-o", "wt0", "-s", "10.1.0.0/24", "-j", "ACCEPT"}),
                                 ipt({"-t", "nat", "-D", "POSTROUTING", "-d", "10.1.0.0/24", "-j", "MASQUERADE"})}));
    EXPECT_EQ(listed("-S FORWARD"),
              "-A FORWARD -d 10.2.0.0/16 -i wt0 -j ACCEPT\n-A FORWARD -s 10.2.0.0/16 -o wt0 -j ACCEPT\n");
    EXPECT_EQ(listed("-t nat -S POSTROUTING"), "-A POSTROUTING -d 10.2.0.0/16 -j MASQUERADE\n");

    // Masquerade switched off, then the route withdrawn: nothing of ours is left.
    ASSERT_TRUE(routes(dir_, {{net("10.2.0.0", 16), false}}, log));
    EXPECT_EQ(listed("-t nat -S POSTROUTING"), "");
    ASSERT_TRUE(routes(dir_, {}, log));
    EXPECT_EQ(listed("-S FORWARD"), "");
    EXPECT_EQ(read_text(dir_.paths.state_file), "{\n  \"routes\": {},\n  \"zones\": {}\n}");
}
