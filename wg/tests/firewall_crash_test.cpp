// Crash safety of uci mode: the driver is killed at each point between
// recording, staging and committing (by the uci stand-in, before or after the
// matching command or line of its batch takes effect), optionally "rebooted" (staged changes lost),
// then run again; withdrawing the route afterwards must leave nothing of
// sivex's behind but its overlay zone.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "firewall_test_util.hpp"
#include "sivex/wg/firewall_state.hpp"

extern char** environ;

using namespace sivex::wg;
using namespace sivex::wg::test;

namespace {

struct KillPoint {
    const char* name;
    bool during_withdrawal;  // else during installation
    const char* pattern;     // over the stand-in's blank-joined arguments
    const char* when;        // "before" or "after" the command takes effect
    bool overlay_zone_exists = true;
};

int run_driver(const UciStore& store, std::vector<std::string> routes) {
    std::vector<std::string> args{FIREWALL_DRIVER, "routes", "wt0", store.paths.state_file, store.paths.firewall_init};
    args.insert(args.end(), routes.begin(), routes.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

void PrintTo(const KillPoint& p, std::ostream* os) { *os << p.name; }

bool succeeded(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

const std::vector<std::string> kRoute{"192.168.1.0/24,masq"};

class FirewallCrash : public ::testing::TestWithParam<std::tuple<KillPoint, bool>> {};

TEST_P(FirewallCrash, NextRunsRepairAndWithdrawEverything) {
    const auto& [point, reboot] = GetParam();
    const std::string base = kDefaultFirewall;
    const std::string clean = base + kOverlayZone;
    UciStore store(point.overlay_zone_exists ? clean : base);

    if (point.during_withdrawal) {
        ASSERT_TRUE(succeeded(run_driver(store, kRoute)));
    }

    ::setenv("UCI_STANDIN_KILL", point.pattern, 1);
    ::setenv("UCI_STANDIN_KILL_WHEN", point.when, 1);
    int status = run_driver(store, point.during_withdrawal ? std::vector<std::string>{} : kRoute);
    ::unsetenv("UCI_STANDIN_KILL");
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the kill point was never reached";
    if (reboot) store.reboot();

    if (!point.during_withdrawal) {
        // Restarted with the route still advertised: it is fully in place and
        // committed, nothing left staged.
        ASSERT_TRUE(succeeded(run_driver(store, kRoute)));
        const std::string shown = store.show();
        for (const char* line : {"].src='sivex'\n", "].dest='sivex'\n", "firewall.@zone[0].masq='1'\n",
                                 "firewall.@zone[0].masq_dest='192.168.1.0/24'\n"})
            EXPECT_NE(shown.find(line), std::string::npos) << line << "\n" << shown;
        EXPECT_FALSE(fs::exists(store.conf() / ".staged" / "firewall")) << read_text(store.conf() / ".staged" / "firewall");
        // Committed before the kill: the restarted run still reloads the firewall.
        EXPECT_FALSE(fs::exists(store.paths.state_file + ".reload"));
        EXPECT_NE(store.init_log().find("reload"), std::string::npos);
    }

    ASSERT_TRUE(succeeded(run_driver(store, {})));
    EXPECT_EQ(store.committed(), clean);
    EXPECT_FALSE(fs::exists(store.conf() / ".staged" / "firewall")) << read_text(store.conf() / ".staged" / "firewall");
    auto state = load_fw_state(store.paths.state_file);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->source, FwStateSource::Loaded);
    EXPECT_TRUE(state->state.empty());
}

const KillPoint kPoints[] = {
    {"BatchNotStarted", false, "^batch$", "before"},
    {"RecordedNotStaged", false, "^add firewall forwarding$", "before"},
    {"SectionAddedWithoutOptions", false, "^add firewall forwarding$", "after"},
    {"ForwardingWithoutDest", false, "^set firewall\\.@forwarding\\[-1\\]\\.src=", "after"},
    {"BeforeMasq", false, "^set firewall\\.@zone\\[0\\]\\.masq=1$", "before"},
    {"BeforeMasqDest", false, "^add_list firewall\\.@zone\\[0\\]\\.masq_dest=", "before"},
    {"StagedNotCommitted", false, "^commit firewall$", "before"},
    {"CommittedNotReloaded", false, "^commit firewall$", "after"},
    {"ZoneStagedNotCommitted", false, "^add_list firewall\\.sivex\\.device=", "after", false},
    {"WithdrawBatchNotStarted", true, "^batch$", "before"},
    {"WithdrawBeforeDelList", true, "^del_list ", "before"},
    {"WithdrawForwardingDeleted", true, "^delete firewall\\.@forwarding", "after"},
    {"WithdrawStagedNotCommitted", true, "^commit firewall$", "before"},
    {"WithdrawCommittedNotRecorded", true, "^commit firewall$", "after"},
};

INSTANTIATE_TEST_SUITE_P(KillPoints, FirewallCrash, ::testing::Combine(::testing::ValuesIn(kPoints), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "_Reboot" : "");
                         });

}  // namespace
