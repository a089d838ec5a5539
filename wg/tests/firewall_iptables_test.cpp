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

// parse_ip is dereferenced unchecked, so every address literal must be valid.
IpNet net(const char* addr, std::uint8_t prefix) { return IpNet{*parse_ip(addr), prefix}; }

// This builds the expected argv by putting "iptables" in front of the given arguments.
Argv ipt(std::initializer_list<std::string> args) {
    Argv v{"iptables"};
    v.insert(v.end(), args);
    return v;
}

// A private network namespace and no uci on PATH.
class IptablesNs : public ::testing::Test {
protected:
    // Tests that cannot enter a private namespace are skipped. PATH is reset to the system
    // directories, so no uci from a test directory is found.
    void SetUp() override {
        if (!enter_private_netns()) GTEST_SKIP() << "needs root for a private network namespace";
        ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    }
    // iptables -S output without the policy lines.
    static std::string listed(const std::string& args) {
        // Policy lines are dropped so only rules are compared, and 2>&1 makes an iptables error
        // show up as a mismatch.
        std::string out;
        for (auto& line : split_lines(capture("iptables " + args + " 2>&1")))
            if (!line.starts_with("-P ")) out += line + "\n";
        return out;
    }
    // A trailing newline adds no empty element: "a\nb\n" gives {"a","b"}.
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

// Runs one pass on wt0 and appends each command's argv to `log`.
CmdResult<void> routes(const UciStore& dir, std::vector<AdvertisedRoute> r, std::vector<Argv>& log) {
    return with_runner(log, [&](Runner& run) { return apply_advertised_routes(run, "wt0", r, dir.paths); });
}

}  // namespace

// The default FakeRunner answers the -C check with success, so nothing is appended and exactly one
// call is logged.
TEST(IptablesPrimitives, EnsureRuleChecksThenAppends) {
    const Argv rule{"FORWARD", "-i", "wt0", "-d", "10.1.0.0/24", "-j", "ACCEPT"};
    FakeRunner present;
    ASSERT_TRUE(run_sync([&](asio::io_context&) { return ensure_iptables_rule(present, std::nullopt, rule); }));
    EXPECT_EQ(present.argvs(), (std::vector<Argv>{ipt({"-w", "-C", "FORWARD", "-i", "wt0", "-d", "10.1.0.0/24", "-j",
                                                       "ACCEPT"})}));

    // Every call exits 1, so the check reads "absent", and the append that follows fails. The
    // append's error is the one reported. Passing the table puts "-t" right after "-w".
    FakeRunner failing([](const Invocation&) { return FakeRunner::exit(1); });
    auto r = run_sync([&](asio::io_context&) { return ensure_iptables_rule(failing, "nat", rule); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "command `iptables -A FORWARD -i wt0 -d 10.1.0.0/24 -j ACCEPT` failed (status exit status: 1): ");
    EXPECT_EQ(failing.argvs()[1][2], "-t");

    // A spawn error surfaces as an io error that carries the OS error number.
    FakeRunner unstartable([](const Invocation&) { return FakeRunner::spawn_error(ENOENT); });
    r = run_sync([&](asio::io_context&) { return ensure_iptables_rule(unstartable, std::nullopt, rule); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "io error running `iptables`: No such file or directory (os error 2)");
}

TEST(IptablesPrimitives, OnlyIptablesOwnAnswerIsAbsent) {
    // A check or a delete that could not ask iptables is an error, never "absent": a
    // check taken as absent appends a second copy, a delete taken as absent forgets a rule.
    const Argv rule{"FORWARD", "-i", "wt0", "-d", "10.1.0.0/24", "-j", "ACCEPT"};
    const std::string lock = "Another app is currently holding the xtables lock. Perhaps you want to use the -w option?\n";
    struct Case {
        const char* name;
        RunResult answer;
        const char* error;
    };
    const Case cases[] = {
        {"lock", FakeRunner::exit(4, lock),
         "failed (status exit status: 4): Another app is currently holding the xtables lock."},
        {"parameter problem", FakeRunner::exit(2, "iptables v1.8.9: unknown option\n"), "(status exit status: 2)"},
        {"start failure", FakeRunner::spawn_error(EMFILE), "io error running `iptables`"},
        {"time-out", FakeRunner::timed_out(std::chrono::seconds(30)), "timed out after 30 s"},
    };
    // For each answer, a check must fail after its single call, and a delete must fail too rather
    // than report the rule gone.
    for (const Case& c : cases) {
        FakeRunner check;
        check.on({"iptables", "-w", "-C"}, c.answer);
        auto ensured = run_sync([&](asio::io_context&) { return ensure_iptables_rule(check, std::nullopt, rule); });
        ASSERT_FALSE(ensured) << c.name;
        EXPECT_NE(ensured.error().text().find(c.error), std::string::npos) << c.name << ": " << ensured.error().text();
        EXPECT_EQ(check.calls().size(), 1u) << c.name;  // nothing appended

        FakeRunner del;
        del.on({"iptables", "-w", "-D"}, c.answer);
        auto deleted = run_sync([&](asio::io_context&) { return delete_iptables_rule(del, std::nullopt, rule); });
        ASSERT_FALSE(deleted) << c.name;
        EXPECT_NE(deleted.error().text().find(c.error), std::string::npos) << c.name << ": " << deleted.error().text();
    }
}

// For each route in order, the pass checks and then appends the inbound rule, then the outbound
// rule, then the MASQUERADE rule for masquerading routes only. Every check is followed by an
// append because the namespace starts empty. iptables -S prints -d before -i, unlike the argv
// order.
TEST_F(IptablesNs, AdvertisedRoutesAddCheckAndWithdraw) {
    std::vector<Argv> log;
    ASSERT_TRUE(routes(dir_, {{net("10.1.0.0", 24), true}, {net("10.2.0.0", 16), false}}, log));
    const std::vector<Argv> want{
        ipt({"-w", "-C", "FORWARD", "-i", "wt0", "-d", "10.1.0.0/24", "-j", "ACCEPT"}),
        ipt({"-w", "-A", "FORWARD", "-i", "wt0", "-d", "10.1.0.0/24", "-j", "ACCEPT"}),
        ipt({"-w", "-C", "FORWARD", "-o", "wt0", "-s", "10.1.0.0/24", "-j", "ACCEPT"}),
        ipt({"-w", "-A", "FORWARD", "-o", "wt0", "-s", "10.1.0.0/24", "-j", "ACCEPT"}),
        ipt({"-w", "-t", "nat", "-C", "POSTROUTING", "-d", "10.1.0.0/24", "-j", "MASQUERADE"}),
        ipt({"-w", "-t", "nat", "-A", "POSTROUTING", "-d", "10.1.0.0/24", "-j", "MASQUERADE"}),
        ipt({"-w", "-C", "FORWARD", "-i", "wt0", "-d", "10.2.0.0/16", "-j", "ACCEPT"}),
        ipt({"-w", "-A", "FORWARD", "-i", "wt0", "-d", "10.2.0.0/16", "-j", "ACCEPT"}),
        ipt({"-w", "-C", "FORWARD", "-o", "wt0", "-s", "10.2.0.0/16", "-j", "ACCEPT"}),
        ipt({"-w", "-A", "FORWARD", "-o", "wt0", "-s", "10.2.0.0/16", "-j", "ACCEPT"}),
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
    // A nat command carries "-t nat" ahead of its verb, so its -C sits at index 4 instead of 2.
    for (const auto& argv : log) EXPECT_TRUE(argv[2] == "-C" || argv[4] == "-C");
    EXPECT_EQ(listed("-S FORWARD"), forward);
    EXPECT_EQ(listed("-t nat -S POSTROUTING"), nat);

    // 10.1.0.0/24 withdrawn, 10.2.0.0/16 now masqueraded. A second copy of one
    // rule, as a check misread as "absent" once appended, goes too: each rule is
    // deleted until iptables says there is none.
    capture("iptables -A FORWARD -i wt0 -d 10.1.0.0/24 -j ACCEPT");
    log.clear();
    ASSERT_TRUE(routes(dir_, {{net("10.2.0.0", 16), true}}, log));
    const Argv del_in = ipt({"-w", "-D", "FORWARD", "-i", "wt0", "-d", "10.1.0.0/24", "-j", "ACCEPT"});
    const Argv del_out = ipt({"-w", "-D", "FORWARD", "-o", "wt0", "-s", "10.1.0.0/24", "-j", "ACCEPT"});
    const Argv del_nat = ipt({"-w", "-t", "nat", "-D", "POSTROUTING", "-d", "10.1.0.0/24", "-j", "MASQUERADE"});
    // There are two copies of the inbound rule, so it is deleted three times: n copies take n+1
    // deletes. The outbound and nat rules take two deletes each.
    EXPECT_EQ(std::vector<Argv>(log.end() - 7, log.end()),
              (std::vector<Argv>{del_in, del_in, del_in, del_out, del_out, del_nat, del_nat}));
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

// The route is recorded before any iptables command runs, and the record is dropped only after
// every delete succeeds. An install stops at the first failing step. A withdrawal still deletes
// the other rules, and only the failing one stays.
TEST_F(IptablesNs, FailedStepKeepsItsRecordAndTheNextPassRepairs) {
    const std::string in = "-A FORWARD -d 10.1.0.0/24 -i wt0 -j ACCEPT\n";
    const std::string out = "-A FORWARD -s 10.1.0.0/24 -o wt0 -j ACCEPT\n";
    const std::string nat = "-A POSTROUTING -d 10.1.0.0/24 -j MASQUERADE\n";
    const std::string recorded = "{\n  \"routes\": {\n    \"10.1.0.0/24\": {\n      \"zone\": \"\",\n"
                                 "      \"masq_dest\": true\n    }\n  },\n  \"zones\": {}\n}";
    const std::string empty = "{\n  \"routes\": {},\n  \"zones\": {}\n}";
    const RunResult lock = FakeRunner::exit(4, "Another app is currently holding the xtables lock.\n");
    const RunResult no_start = FakeRunner::spawn_error(EMFILE);
    const RunResult hung = FakeRunner::timed_out(std::chrono::seconds(30));
    const Argv c_in{"iptables", "-w", "-C", "FORWARD", "-i"}, a_in{"iptables", "-w", "-A", "FORWARD", "-i"};
    const Argv c_out{"iptables", "-w", "-C", "FORWARD", "-o"}, a_out{"iptables", "-w", "-A", "FORWARD", "-o"};
    const Argv c_nat{"iptables", "-w", "-t", "nat", "-C"}, a_nat{"iptables", "-w", "-t", "nat", "-A"};
    const Argv d_in{"iptables", "-w", "-D", "FORWARD", "-i"}, d_out{"iptables", "-w", "-D", "FORWARD", "-o"};
    const Argv d_nat{"iptables", "-w", "-t", "nat", "-D"};
    struct Case {
        const char* name;
        bool withdrawal;  // else the install
        // With an empty failing argv, a directory at state_file + ".tmp" makes the state write
        // fail.
        Argv failing;     // empty: the state file cannot be written
        RunResult answer;
        // nullopt answers every matching call, and 1 answers only the first.
        std::optional<int> times;
        std::string forward, postrouting;  // the rules after the failed pass
        std::string state;                 // the state file after it ("" = none)
    };
    const Case cases[] = {
        {"check in, lock", false, c_in, lock, {}, "", "", recorded},
        {"append in, start failure", false, a_in, no_start, 1, "", "", recorded},
        {"check out, time-out", false, c_out, hung, {}, in, "", recorded},
        {"append out, lock once", false, a_out, lock, 1, in, "", recorded},
        {"check nat, lock", false, c_nat, lock, {}, in + out, "", recorded},
        {"append nat, time-out", false, a_nat, hung, 1, in + out, "", recorded},
        {"record not written", false, {}, lock, {}, "", "", ""},
        {"delete in, lock once", true, d_in, lock, 1, in, "", recorded},
        {"delete out, start failure", true, d_out, no_start, {}, out, "", recorded},
        {"delete nat, time-out", true, d_nat, hung, {}, "", nat, recorded},
        {"record not dropped", true, {}, lock, {}, "", "", recorded},
    };
    for (const Case& c : cases) {
        // The namespace lives across cases, so both chains are flushed each time.
        UciStore dir;
        ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        capture("iptables -F FORWARD; iptables -t nat -F POSTROUTING");
        std::vector<Argv> log;
        const std::vector<AdvertisedRoute> advertised{{net("10.1.0.0", 24), true}};
        std::vector<AdvertisedRoute> wanted = advertised;
        // Withdrawal cases first install the route with no cue, then ask for no routes.
        if (c.withdrawal) {
            ASSERT_TRUE(routes(dir, advertised, log)) << c.name;
            wanted.clear();
        }
        std::vector<Cue> cues;
        if (c.failing.empty())
            fs::create_directories(dir.paths.state_file + ".tmp");
        else
            cues.push_back({c.failing, c.answer, c.times});
        // Cues match commands by argv prefix, so c_in matches every inbound -C whatever its
        // network.
        auto failed = with_runner(
            log, [&](Runner& run) { return apply_advertised_routes(run, "wt0", wanted, dir.paths); }, &cues);
        ASSERT_FALSE(failed) << c.name;
        EXPECT_EQ(listed("-S FORWARD"), c.forward) << c.name;
        EXPECT_EQ(listed("-t nat -S POSTROUTING"), c.postrouting) << c.name;
        EXPECT_EQ(fs::exists(dir.paths.state_file) ? read_text(dir.paths.state_file) : "", c.state) << c.name;

        // With the cue gone and the directory removed, the same request must converge to the full
        // result.
        cues.clear();
        fs::remove(dir.paths.state_file + ".tmp");
        auto good = with_runner(
            log, [&](Runner& run) { return apply_advertised_routes(run, "wt0", wanted, dir.paths); }, &cues);
        ASSERT_TRUE(good) << c.name << ": " << good.error().text();
        EXPECT_EQ(listed("-S FORWARD"), c.withdrawal ? "" : in + out) << c.name;
        EXPECT_EQ(listed("-t nat -S POSTROUTING"), c.withdrawal ? "" : nat) << c.name;
        EXPECT_EQ(read_text(dir.paths.state_file), c.withdrawal ? empty : recorded) << c.name;
    }
}

TEST_F(IptablesNs, NatTableTheHostLacksHoldsNoRuleToWithdraw) {
    // A kernel without the nat table: the masquerading route cannot go in, but once it
    // is withdrawn its forward rules go and its record with them. iptables' own
    // "table does not exist" says the MASQUERADE rule is absent; a pass that read it
    // as a failure kept the record, and failed every apply after it, for good.
    struct Case {
        const char* backend;
        const char* answer;
    };
    const Case cases[] = {
        {"legacy", "iptables v1.8.9 (legacy): can't initialize iptables table `nat': Table does not exist "
                   "(do you need to insmod?)\nPerhaps iptables or your kernel needs to be upgraded.\n"},
        {"nf_tables", "iptables v1.8.9 (nf_tables): table 'nat' does not exist\n"
                      "Perhaps iptables or your kernel needs to be upgraded.\n"},
    };
    for (const Case& c : cases) {
        UciStore dir;
        ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
        capture("iptables -F FORWARD; iptables -t nat -F POSTROUTING");
        // This cue answers every nat-table command with status 3 and the missing-table message.
        // Because the check reads it as "absent", the pass goes on to the append, and the append
        // is what fails.
        std::vector<Cue> cues{{{"iptables", "-w", "-t", "nat"}, FakeRunner::exit(3, c.answer), {}}};
        std::vector<Argv> log;
        auto run = [&](std::vector<AdvertisedRoute> r) {
            return with_runner(log, [&](Runner& x) { return apply_advertised_routes(x, "wt0", r, dir.paths); }, &cues);
        };
        auto installed = run({{net("10.1.0.0", 24), true}});
        ASSERT_FALSE(installed) << c.backend;
        EXPECT_NE(installed.error().text().find("iptables -w -t nat -A POSTROUTING"), std::string::npos)
            << c.backend << ": " << installed.error().text();

        // The withdrawal must succeed: the nat rule counts as absent, the forward rules are
        // deleted, and the record is dropped.
        auto withdrawn = run({});
        ASSERT_TRUE(withdrawn) << c.backend << ": " << withdrawn.error().text();
        EXPECT_EQ(listed("-S FORWARD"), "") << c.backend;
        EXPECT_EQ(read_text(dir.paths.state_file), "{\n  \"routes\": {},\n  \"zones\": {}\n}") << c.backend;

        // Any other answer of that status (here: not root) says nothing about the rule.
        cues = {{{"iptables", "-w", "-t", "nat"}, FakeRunner::exit(3, "can't initialize iptables table `nat': "
                                                                     "Permission denied (you must be root)\n"), {}}};
        ASSERT_FALSE(run({{net("10.1.0.0", 24), true}})) << c.backend;
        ASSERT_FALSE(run({})) << c.backend;
        EXPECT_NE(read_text(dir.paths.state_file).find("10.1.0.0/24"), std::string::npos) << c.backend;
    }
}
