// The inbound ACL chain: its rule arguments, the restore input that replaces it
// whole, which failures fail a pass, and, with real iptables in a private network
// namespace (root only), that the host holds the old policy or the new one, never a mix.
#include <gtest/gtest.h>

#include "firewall_test_util.hpp"
#include "sivex/wg/acl.hpp"
#include "sivex/wg/fake_runner.hpp"

using namespace sivex;
using namespace sivex::wg;
using namespace sivex::wg::test;

namespace {

IpNet acl_net(const char* addr, std::uint8_t prefix) { return IpNet{*parse_ip(addr), prefix}; }

const Argv kListInput{"iptables", "-w", "-S", "INPUT"};
const Argv kRestore{"iptables-restore", "-w", "--noflush"};
const char* kHooked = "-P INPUT ACCEPT\n-A INPUT -i wt0 -j NETBIRD_ACL\n";

// Policy 1 grants tcp/22 to 10.9.0.0/16; policy 2 withdraws it and grants icmp to one host.
const std::vector<AclRule> kPolicy1{{true, AclProto::Tcp, 22, {acl_net("10.9.0.0", 16)}}};
const std::vector<AclRule> kPolicy2{{true, AclProto::Icmp, std::nullopt, {acl_net("10.8.0.5", 32)}}};

// The whole run on a fake: the result and what was logged.
struct Pass {
    CmdResult<void> result;
    std::string log;
};
Pass acl_on(FakeRunner& fake, std::optional<std::vector<AclRule>> rules) {
    testing::internal::CaptureStdout();
    auto r = run_sync([&](asio::io_context&) { return apply_acl(fake, "wt0", rules); });
    return {std::move(r), testing::internal::GetCapturedStdout()};
}

// The real runner, except for the runs that match a cue, which get the cue's answer
// instead (once): a held lock, a program that does not start, a hang.
class CueRunner final : public Runner {
public:
    explicit CueRunner(asio::any_io_executor ex) : host_(std::move(ex)) {}
    void cue(Argv prefix, RunResult result) { cues_.push_back({std::move(prefix), std::move(result)}); }
    asio::awaitable<RunResult> run(Invocation invocation) override {
        const Argv argv = invocation.argv();
        for (auto it = cues_.begin(); it != cues_.end(); ++it)
            if (argv.size() >= it->first.size() && std::equal(it->first.begin(), it->first.end(), argv.begin())) {
                RunResult r = std::move(it->second);
                cues_.erase(it);
                co_return r;
            }
        co_return co_await host_.run(std::move(invocation));
    }

private:
    HostRunner host_;
    std::vector<std::pair<Argv, RunResult>> cues_;
};

// A private network namespace and no uci on PATH.
class AclNs : public ::testing::Test {
protected:
    void SetUp() override {
        if (!enter_private_netns()) GTEST_SKIP() << "needs root for a private network namespace";
        ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    }
    // The filter table as iptables lists it, without the policy lines.
    static std::string filter() {
        const std::string listed = capture("iptables -S 2>&1");
        std::string out;
        for (std::string_view rest = listed; !rest.empty();) {
            auto nl = rest.find('\n');
            std::string_view line = rest.substr(0, nl);
            rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
            if (!line.starts_with("-P ")) out.append(line).append("\n");
        }
        return out;
    }
    static CmdResult<void> acl(std::optional<std::vector<AclRule>> rules, std::optional<std::pair<Argv, RunResult>> cue = {},
                               std::string iface = "wt0") {
        return run_sync([&](asio::io_context& io) -> asio::awaitable<CmdResult<void>> {
            CueRunner runner(io.get_executor());
            if (cue) runner.cue(cue->first, cue->second);
            co_return co_await apply_acl(runner, iface, rules);
        }, std::chrono::seconds(60));
    }
};

const char* kPolicy1Chain =
    "-N NETBIRD_ACL\n"
    "-A INPUT -i wt0 -j NETBIRD_ACL\n"
    "-A NETBIRD_ACL -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
    "-A NETBIRD_ACL -s 10.9.0.0/16 -p tcp -m tcp --dport 22 -j ACCEPT\n"
    "-A NETBIRD_ACL -j DROP\n";
const char* kPolicy2Chain =
    "-N NETBIRD_ACL\n"
    "-A INPUT -i wt0 -j NETBIRD_ACL\n"
    "-A NETBIRD_ACL -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n"
    "-A NETBIRD_ACL -s 10.8.0.5/32 -p icmp -j ACCEPT\n"
    "-A NETBIRD_ACL -j DROP\n";

}  // namespace

TEST(AclRules, ArgumentsPerRule) {
    struct Case {
        AclRule rule;
        std::vector<Argv> want;
    };
    const Case cases[] = {
        {{true, AclProto::Tcp, 22, {acl_net("100.64.0.0", 16)}},
         {{"NETBIRD_ACL", "-s", "100.64.0.0/16", "-p", "tcp", "--dport", "22", "-j", "ACCEPT"}}},
        {{true, AclProto::All, std::nullopt, {}}, {{"NETBIRD_ACL", "-j", "ACCEPT"}}},
        {{true, AclProto::Udp, 53, {acl_net("10.0.0.0", 8), acl_net("10.1.0.0", 16)}},
         {{"NETBIRD_ACL", "-s", "10.0.0.0/8", "-p", "udp", "--dport", "53", "-j", "ACCEPT"},
          {"NETBIRD_ACL", "-s", "10.1.0.0/16", "-p", "udp", "--dport", "53", "-j", "ACCEPT"}}},
        {{true, AclProto::Icmp, 8, {}}, {{"NETBIRD_ACL", "-p", "icmp", "-j", "ACCEPT"}}},
        {{true, AclProto::All, 80, {}}, {{"NETBIRD_ACL", "-j", "ACCEPT"}}},
        {{false, AclProto::Tcp, std::nullopt, {}}, {{"NETBIRD_ACL", "-p", "tcp", "-j", "DROP"}}},
        // iptables would read these IPv6 sources as IPv4 ones (`::/0` as any address): an
        // all-IPv6 rule gives no line, never one without a source.
        {{true, AclProto::Tcp, 22, {acl_net("::", 0)}}, {}},
        {{true, AclProto::All, std::nullopt, {acl_net("::ffff:10.0.0.0", 8)}}, {}},
        {{false, AclProto::All, std::nullopt, {acl_net("fd00::", 8), acl_net("10.2.0.0", 16)}},
         {{"NETBIRD_ACL", "-s", "10.2.0.0/16", "-j", "DROP"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(acl_rule_args(c.rule), c.want);
}

// One listing, then one transaction that holds the whole chain, and the hook only when
// INPUT lacks it.
TEST(AclRules, TheChainGoesInAsOneTransaction) {
    struct Case {
        const char* listing;
        const char* hook_line;
    };
    const Case cases[] = {{"-P INPUT ACCEPT\n", "-I INPUT 1 -i wt0 -j NETBIRD_ACL\n"}, {kHooked, ""}};
    for (const Case& c : cases) {
        FakeRunner fake;
        fake.on(kListInput, FakeRunner::ok(c.listing));
        std::vector<AclRule> rules{{true, AclProto::Tcp, 22, {acl_net("100.64.0.0", 16)}}, {true, AclProto::All, {}, {}}};
        Pass pass = acl_on(fake, rules);
        ASSERT_TRUE(pass.result) << pass.result.error().text();
        ASSERT_EQ(fake.argvs(), (std::vector<Argv>{kListInput, kRestore}));
        EXPECT_EQ(*fake.calls()[1].stdin_data,
                  std::string("*filter\n:NETBIRD_ACL - [0:0]\n"
                              "-A NETBIRD_ACL -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n"
                              "-A NETBIRD_ACL -s 100.64.0.0/16 -p tcp --dport 22 -j ACCEPT\n"
                              "-A NETBIRD_ACL -j ACCEPT\n"
                              "-A NETBIRD_ACL -j DROP\n") +
                      c.hook_line + "COMMIT\n");
        EXPECT_NE(pass.log.find("INFO sivex_wg::firewall: acl installed rules=2 iface=\"wt0\""), std::string::npos);
    }
}

// Every step that did not happen fails the pass with its command, logged as such, and
// nothing runs after it.
TEST(AclRules, AStepThatDidNotHappenFailsThePass) {
    struct Case {
        const char* name;
        bool install;
        Argv failing;
        RunResult result;
        std::string error;
        std::size_t runs;
    };
    const std::string listing = "command `iptables -w -S INPUT` failed (status exit status: 4): ";
    const std::string lock = "Another app is currently holding the xtables lock.";
    const Case cases[] = {
        {"listing locked", true, kListInput, FakeRunner::exit(4, lock), listing + lock, 1},
        {"listing hung", true, kListInput, FakeRunner::timed_out(std::chrono::seconds(30)),
         "command `iptables -w -S INPUT` failed (status signal: 9 (SIGKILL)): timed out after 30 s", 1},
        {"restore locked", true, kRestore, FakeRunner::exit(4, lock),
         "command `iptables-restore -w --noflush` failed (status exit status: 4): " + lock, 2},
        {"restore commit failed", true, kRestore, FakeRunner::exit(1, "iptables-restore: line 6 failed"),
         "command `iptables-restore -w --noflush` failed (status exit status: 1): iptables-restore: line 6 failed", 2},
        {"restore missing", true, kRestore, FakeRunner::spawn_error(ENOENT),
         "io error running `iptables-restore`: No such file or directory (os error 2)", 2},
        {"final DROP rejected", true, kRestore, FakeRunner::exit(2, "Error occurred at line: 4"),
         "command `iptables-restore -w --noflush` failed (status exit status: 2): Error occurred at line: 4", 2},
        {"removal listing locked", false, kListInput, FakeRunner::exit(4, lock), listing + lock, 1},
        {"unhook locked", false, {"iptables", "-w", "-D"}, FakeRunner::exit(4, lock),
         "command `iptables -w -D INPUT -i wt0 -j NETBIRD_ACL` failed (status exit status: 4): " + lock, 2},
        {"flush locked", false, {"iptables", "-w", "-F"}, FakeRunner::exit(4, lock),
         "command `iptables -w -F NETBIRD_ACL` failed (status exit status: 4): " + lock, 3},
        {"delete hung", false, {"iptables", "-w", "-X"}, FakeRunner::timed_out(std::chrono::seconds(30)),
         "command `iptables -w -X NETBIRD_ACL` failed (status signal: 9 (SIGKILL)): timed out after 30 s", 4},
        // Legacy iptables' exit 1 on a chain the flush just found is not "gone": something
        // else still jumps to it.
        {"delete of a chain still referenced", false, {"iptables", "-w", "-X"},
         FakeRunner::exit(1, "iptables: Too many links."),
         "command `iptables -w -X NETBIRD_ACL` failed (status exit status: 1): iptables: Too many links.", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeRunner fake;
        fake.on(c.failing, c.result);
        fake.on(kListInput, FakeRunner::ok(kHooked));
        std::optional<std::vector<AclRule>> rules;
        if (c.install) rules = std::vector<AclRule>{};  // the chain is then lines 3 and 4
        Pass pass = acl_on(fake, rules);
        ASSERT_FALSE(pass.result);
        EXPECT_EQ(pass.result.error().text(), c.error);
        EXPECT_EQ(fake.calls().size(), c.runs);
        const char* said = c.install ? "WARN sivex_wg::firewall: acl install failed iface=\"wt0\""
                                     : "WARN sivex_wg::firewall: acl removal failed iface=\"wt0\"";
        EXPECT_NE(pass.log.find(said), std::string::npos) << pass.log;
        EXPECT_EQ(pass.log.find("acl installed"), std::string::npos) << pass.log;
    }
}

// An interface name that would add words or lines to the restore input, or that
// iptables reads as something else, runs nothing: `wt"0` opens a quote that runs to the
// end of the line, `w+` would filter every interface whose name starts with "w".
TEST(AclRules, AnInterfaceNameThatIsNotOneRunsNothing) {
    for (const char* iface : {"wt0\n-A INPUT -j ACCEPT", "wt0 -j ACCEPT", "", "wt\"0", "w+", "wt\\0"}) {
        FakeRunner fake;
        auto r = run_sync([&](asio::io_context&) { return apply_acl(fake, iface, std::vector<AclRule>{}); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, CommandError::Kind::Unsupported);
        EXPECT_TRUE(fake.calls().empty());
    }
}

// A rule iptables cannot take is dropped and the rest goes in: still one whole chain. A
// dropping rule takes the rules after it along: alone, its skip would let them admit what
// it drops.
TEST(AclRules, ARejectedRuleIsSkippedAndTheChainAdmitsNoMoreThanThePolicy) {
    struct Case {
        std::vector<AclRule> rules;
        const char* rejected_line;
        const char* kept;
        const char* logged;
    };
    const Case cases[] = {
        {{{true, AclProto::All, {}, {acl_net("10.0.0.0", 40), acl_net("10.1.0.0", 16)}}},
         "Error occurred at line: 4\n",
         "-A NETBIRD_ACL -s 10.1.0.0/16 -j ACCEPT\n",
         "acl: iptables rejected a rule, skipped rule=\"NETBIRD_ACL -s 10.0.0.0/40 -j ACCEPT\" skipped=1"},
        {{{true, AclProto::Tcp, 22, {acl_net("10.2.0.0", 16)}},
          {false, AclProto::Tcp, 22, {acl_net("10.1.0.0", 33)}},
          {true, AclProto::All, {}, {acl_net("10.0.0.0", 8)}}},
         "Error occurred at line: 5\n",
         "-A NETBIRD_ACL -s 10.2.0.0/16 -p tcp --dport 22 -j ACCEPT\n",
         "acl: iptables rejected a rule, skipped rule=\"NETBIRD_ACL -s 10.1.0.0/33 -p tcp --dport 22 -j DROP\" "
         "skipped=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        FakeRunner fake;
        fake.on(kListInput, FakeRunner::ok(kHooked));
        fake.on(kRestore, FakeRunner::exit(2, std::string("iptables-restore v1.8.9 (nf_tables): invalid mask\n") +
                                                  c.rejected_line),
                1);
        Pass pass = acl_on(fake, c.rules);
        ASSERT_TRUE(pass.result) << pass.result.error().text();
        ASSERT_EQ(fake.calls().size(), 3u);
        EXPECT_EQ(*fake.calls()[2].stdin_data,
                  std::string("*filter\n:NETBIRD_ACL - [0:0]\n"
                              "-A NETBIRD_ACL -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT\n") +
                      c.kept + "-A NETBIRD_ACL -j DROP\nCOMMIT\n");
        EXPECT_NE(pass.log.find(c.logged), std::string::npos) << pass.log;
    }
}

// The measured fault: policy 2 replaces policy 1 in a pass whose step fails. The chain
// must then still be policy 1 whole (never policy 1's grant ahead of a DROP and policy
// 2), and after one good pass exactly policy 2.
TEST_F(AclNs, APolicyChangeThatFailsKeepsTheOldPolicyWholeAndTheNextPassInstallsTheNew) {
    struct Case {
        const char* name;
        Argv failing;
        RunResult result;
    };
    const Case cases[] = {
        {"restore meets a held lock", kRestore, FakeRunner::exit(4, "Another app is currently holding the xtables lock.")},
        {"listing meets a held lock", kListInput, FakeRunner::exit(4, "Another app is currently holding the xtables lock.")},
        {"restore cannot start", kRestore, FakeRunner::spawn_error(EAGAIN)},
        {"restore hangs", kRestore, FakeRunner::timed_out(std::chrono::seconds(30))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(acl(kPolicy1));
        ASSERT_EQ(filter(), kPolicy1Chain);
        EXPECT_FALSE(acl(kPolicy2, std::pair{c.failing, c.result}));
        EXPECT_EQ(filter(), kPolicy1Chain);
        ASSERT_TRUE(acl(kPolicy2));
        EXPECT_EQ(filter(), kPolicy2Chain);
        ASSERT_TRUE(acl(std::nullopt));
        ASSERT_EQ(filter(), "");
    }
    // An empty policy admits only established traffic.
    ASSERT_TRUE(acl(std::vector<AclRule>{}));
    EXPECT_EQ(filter(),
              "-N NETBIRD_ACL\n-A INPUT -i wt0 -j NETBIRD_ACL\n"
              "-A NETBIRD_ACL -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n-A NETBIRD_ACL -j DROP\n");
}

// A chain something else still jumps to is still on the host, whichever back end answers
// (nf_tables: exit 4, "Device or resource busy"; legacy: exit 1, "Too many links"): the
// removal fails and keeps saying so until that reference is gone.
TEST_F(AclNs, AChainStillReferencedIsNeverReportedRemoved) {
    const fs::path legacy = fs::temp_directory_path() / fmt::format("sivex-acl-legacy-{}", ::getpid());
    fs::create_directories(legacy);
    struct Restore {
        fs::path dir;
        std::string path;
        ~Restore() {
            ::setenv("PATH", path.c_str(), 1);
            fs::remove_all(dir);
        }
    } const restore{legacy, ::getenv("PATH")};
    const std::string& path = restore.path;
    for (const bool use_legacy : {false, true}) {
        SCOPED_TRACE(use_legacy ? "legacy" : "nf_tables");
        if (use_legacy) {
            if (!fs::exists("/usr/sbin/iptables-legacy")) continue;
            fs::create_symlink("/usr/sbin/iptables-legacy", legacy / "iptables");
            fs::create_symlink("/usr/sbin/iptables-legacy-restore", legacy / "iptables-restore");
            ::setenv("PATH", (legacy.string() + ":" + path).c_str(), 1);
        }
        ASSERT_TRUE(acl(kPolicy1));
        capture("iptables -A FORWARD -j NETBIRD_ACL");
        EXPECT_FALSE(acl(std::nullopt));
        EXPECT_FALSE(acl(std::nullopt));
        EXPECT_EQ(filter(), "-N NETBIRD_ACL\n-A FORWARD -j NETBIRD_ACL\n");
        capture("iptables -D FORWARD -j NETBIRD_ACL");
        ASSERT_TRUE(acl(std::nullopt));
        EXPECT_EQ(filter(), "");
    }
}

// Removal takes every hook into the chain, whatever interface it names: one left by a run
// under another interface name (or a wildcard) would keep the chain referenced for good,
// and every removal would fail.
TEST_F(AclNs, RemovalTakesTheHooksOfEveryInterface) {
    ASSERT_TRUE(acl(kPolicy1));
    capture("iptables -A INPUT -i wt1 -j NETBIRD_ACL");
    capture("iptables -A INPUT -i wt+ -j NETBIRD_ACL");
    ASSERT_TRUE(acl(kPolicy1));
    const std::string hooked = filter();
    std::size_t own = 0;
    for (auto at = hooked.find("-A INPUT -i wt0 "); at != std::string::npos; at = hooked.find("-A INPUT -i wt0 ", at + 1))
        ++own;
    EXPECT_EQ(own, 1u) << hooked;
    ASSERT_TRUE(acl(std::nullopt));
    EXPECT_EQ(filter(), "");
}

// A dropping rule iptables rejects (a mask it cannot read) is not skipped alone: the grant
// after it would then admit what it drops.
TEST_F(AclNs, ARejectedDroppingRuleNeverLetsALaterGrantAdmitWhatItDrops) {
    const std::vector<AclRule> policy{{false, AclProto::Tcp, 22, {acl_net("10.1.0.0", 33)}},
                                      {true, AclProto::All, std::nullopt, {acl_net("10.0.0.0", 8)}}};
    ASSERT_TRUE(acl(policy));
    EXPECT_EQ(filter(),
              "-N NETBIRD_ACL\n-A INPUT -i wt0 -j NETBIRD_ACL\n"
              "-A NETBIRD_ACL -m conntrack --ctstate RELATED,ESTABLISHED -j ACCEPT\n-A NETBIRD_ACL -j DROP\n");
}

// A name with a final '+' (a real interface may have one) is a wildcard to iptables: its
// hook would filter every interface whose name begins alike (wt0, wt1, another mesh's).
TEST_F(AclNs, AnInterfaceNameIptablesReadsAsAWildcardInstallsNothing) {
    EXPECT_FALSE(acl(kPolicy1, std::nullopt, "wt+"));
    EXPECT_EQ(filter(), "");
}

// iptables reads an IPv6 source as an IPv4 one: a grant to `::/0` (an IPv6 exit route, a
// group's IPv6 range) or to a mapped address must open nothing of the IPv4 chain.
TEST_F(AclNs, AnIpv6GrantOpensNothingToIpv4) {
    std::vector<AclRule> policy{{true, AclProto::Tcp, 22, {acl_net("::", 0)}},
                                {true, AclProto::All, std::nullopt, {acl_net("::ffff:10.0.0.0", 8)}}};
    policy.push_back(kPolicy2[0]);
    ASSERT_TRUE(acl(policy));
    EXPECT_EQ(filter(), kPolicy2Chain);
    ASSERT_TRUE(acl(std::nullopt));
}

// Removal: a hook whose removal failed stays with its whole chain, and the next pass
// takes every copy of the hook and the chain.
TEST_F(AclNs, ARemovalThatFailsKeepsThePolicyAndTheNextPassRemovesAll) {
    const char* lock = "Another app is currently holding the xtables lock.";
    const std::pair<Argv, RunResult> cues[] = {
        {{"iptables", "-w", "-D"}, FakeRunner::exit(4, lock)},
        {{"iptables", "-w", "-F"}, FakeRunner::exit(4, lock)},
        {kListInput, FakeRunner::spawn_error(EMFILE)},
    };
    for (const auto& cue : cues) {
        ASSERT_TRUE(acl(kPolicy1));
        ASSERT_TRUE(acl(kPolicy1));  // still one hook
        capture("iptables -A INPUT -i wt0 -j NETBIRD_ACL");  // a second copy, as an older client left
        const std::string before = filter();
        EXPECT_FALSE(acl(std::nullopt, cue));
        if (cue.first[2] != "-F") EXPECT_EQ(filter(), before);
        else EXPECT_EQ(filter().find("-A INPUT"), std::string::npos) << "unhooked before the flush";
        ASSERT_TRUE(acl(std::nullopt));
        EXPECT_EQ(filter(), "");
        ASSERT_TRUE(acl(std::nullopt)) << "nothing left to remove is success";
    }
}
