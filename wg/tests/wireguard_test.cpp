// Interface, peers and routes against the recording runner: exact argument
// vectors and which failures stop an operation.
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include <fstream>

#include <gtest/gtest.h>

#include "sivex/wg/fake_runner.hpp"
#include "sivex/wg/interface.hpp"
#include "sivex/wg/ip_forward.hpp"
#include "sivex/wg/peers.hpp"
#include "sivex/wg/routes.hpp"
#include "sivex/wg/run_sync.hpp"

using namespace sivex;
using namespace sivex::wg;
using Argv = std::vector<std::string>;

namespace {

// Sets every byte of the key to the fill value, so each fill gives a distinct key whose base64
// text can be searched for in the recorded commands.
WgKey filled_key(std::uint8_t fill) {
    WgKey k;
    k.bytes.fill(fill);
    return k;
}

IpNet net(const char* addr, std::uint8_t prefix) { return IpNet{*parse_ip(addr), prefix}; }

WgInterfaceConfig config(std::optional<std::uint32_t> fwmark = {}) {
    return WgInterfaceConfig{fwmark, "wt0", filled_key(7), net("100.64.0.5", 16), 51820};
}

// Runs interface_up to completion through run_sync; the lambda ignores the io_context it is given.
CmdResult<void> up(FakeRunner& fake, WgInterfaceConfig cfg) {
    return run_sync([&](boost::asio::io_context&) { return interface_up(fake, cfg); });
}

const std::string kKey7 = key_to_base64(filled_key(7));

}  // namespace

// Checks both with and without fwmark, so the only difference between the two runs is the trailing
// fwmark pair on the wg step.
TEST(InterfaceUp, RunsTheFourStepsWithTheKeyOnStdinOnly) {
    for (bool with_mark : {false, true}) {
        FakeRunner fake;
        ASSERT_TRUE(up(fake, config(with_mark ? std::optional<std::uint32_t>(51820) : std::nullopt)));
        // The key path /proc/self/fd/0 makes wg read the private key from its own stdin rather
        // than from an argument.
        Argv wg = {"wg", "set", "wt0", "listen-port", "51820", "private-key", "/proc/self/fd/0"};
        if (with_mark) wg.insert(wg.end(), {"fwmark", "51820"});
        EXPECT_EQ(fake.argvs(), (std::vector<Argv>{{"ip", "link", "add", "dev", "wt0", "type", "wireguard"},
                                                   wg,
                                                   {"ip", "address", "add", "100.64.0.5/16", "dev", "wt0"},
                                                   {"ip", "link", "set", "up", "dev", "wt0"}}));
        // Call 1 is the wg set step, and the base64 key reaches it on stdin followed by one
        // newline.
        EXPECT_EQ(fake.calls()[1].stdin_data, kKey7 + "\n");
        // No argument word of any step may contain the key text, so the key travels on stdin only.
        for (const auto& argv : fake.argvs())
            for (const auto& word : argv) EXPECT_EQ(word.find(kKey7), std::string::npos);
    }
}

// Each case fails the commands that start with prefix; runs is how many commands were issued
// before interface_up returned, and busy is what is_addr_in_use must say of the error.
TEST(InterfaceUp, WhichFailuresStopIt) {
    struct Case {
        const char* name;
        Argv prefix;
        RunResult result;
        std::optional<std::string> error;  // none: success
        bool busy;
        std::size_t runs;
    };
    // "File exists" on link add and "Address already assigned" count as success and all four steps
    // run; a busy port stops after the second step and is the only case that is_addr_in_use flags.
    // The wg error names only `wg set private-key`, never the key.
    const Case cases[] = {
        {"existing interface", {"ip", "link", "add"}, FakeRunner::exit(2, "RTNETLINK answers: File exists\n"),
         std::nullopt, false, 4},
        {"no wireguard support", {"ip", "link", "add"}, FakeRunner::exit(2, "Error: Unknown device type.\n"),
         "command `ip link add dev wt0 type wireguard` failed (status exit status: 2): Error: Unknown device type.",
         false, 1},
        {"address present", {"ip", "address"}, FakeRunner::exit(2, "Error: ipv4: Address already assigned.\n"),
         std::nullopt, false, 4},
        {"busy port", {"wg"}, FakeRunner::exit(1, "Unable to modify interface: Address already in use\n"),
         "command `wg set private-key` failed (status exit status: 1): Unable to modify interface: Address "
         "already in use",
         true, 2},
        {"wg missing", {"wg"}, FakeRunner::spawn_error(ENOENT),
         "io error running `wg set`: No such file or directory (os error 2)", false, 2},
        {"key not taken", {"wg"}, FakeRunner::spawn_error(EPIPE, SpawnFailure::Stage::Input),
         "io error running `wg set (stdin)`: Broken pipe (os error 32)", false, 2},
        {"bad address", {"ip", "address"},
         FakeRunner::exit(1, "Error: any valid prefix is expected rather than \"100.64.0.5/40\".\n"),
         "command `ip address add 100.64.0.5/16 dev wt0` failed (status exit status: 1): Error: any valid prefix "
         "is expected rather than \"100.64.0.5/40\".",
         false, 3},
        {"link down", {"ip", "link", "set"}, FakeRunner::exit(1, "boom"),
         "command `ip link set up dev wt0` failed (status exit status: 1): boom", false, 4},
    };
    for (const Case& c : cases) {
        FakeRunner fake;
        // Commands that do not match the prefix succeed, as the "link down" case reaching all four
        // runs shows.
        fake.on(c.prefix, c.result);
        auto r = up(fake, config());
        // The count is checked before the result, so a failing step must also keep every later
        // step from running.
        EXPECT_EQ(fake.calls().size(), c.runs) << c.name;
        if (!c.error) {
            EXPECT_TRUE(r) << c.name << ": " << r.error().text();
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), *c.error) << c.name;
        EXPECT_EQ(is_addr_in_use(r.error()), c.busy) << c.name;
    }
}

// add_routes returns the networks it could not install rather than stopping at the first failure.
TEST(Routes, AddGoesOnPastAFailure) {
    FakeRunner fake;
    fake.on({"ip", "route", "replace", "10.0.0.0/40"}, FakeRunner::exit(1, "Error: any valid prefix"));
    std::vector<IpNet> add = {net("10.0.0.0", 40), net("fd00:1::", 64)};
    // The /40 route is refused, but fd00:1::/64 is still issued afterwards; only the refused
    // network comes back.
    auto failed = run_sync([&](boost::asio::io_context&) { return add_routes(fake, "wt0", add); });
    // Not on the host: handed back to be installed at the next try.
    EXPECT_EQ(failed, std::vector<IpNet>{net("10.0.0.0", 40)});
    EXPECT_EQ(fake.argvs(), (std::vector<Argv>{{"ip", "route", "replace", "10.0.0.0/40", "dev", "wt0"},
                                               {"ip", "route", "replace", "fd00:1::/64", "dev", "wt0"}}));
}

// Only the kernel's "No such process", or ip's word that the interface is gone, says a route is not
// there; any other failure leaves it on the host, so it is logged with the command and handed back
// to be removed at the next apply.
TEST(Routes, RemoveHandsBackWhatItCouldNotRemove) {
    // Only the first network's deletion is given the case's result; the second always succeeds.
    struct Case {
        const char* what;
        RunResult result;  // of the first network's `ip route del`
        bool kept;
        const char* logged;  // in the WARN line, when kept
    };
    const Case cases[] = {
        {"removed", FakeRunner::ok(), false, nullptr},
        {"absent", FakeRunner::exit(2, "RTNETLINK answers: No such process\n"), false, nullptr},
        // The device is gone, and every route over it went with it.
        {"its interface gone", FakeRunner::exit(1, "Cannot find device \"wt0\"\n"), false, nullptr},
        {"refused", FakeRunner::exit(2, "RTNETLINK answers: Operation not permitted\n"), true,
         "error=command `ip route del 10.2.0.0/16 dev wt0` failed (status exit status: 2): RTNETLINK answers: "
         "Operation not permitted\n"},
        {"not started", FakeRunner::spawn_error(EMFILE), true, "error=io error running `ip`: Too many open files"},
        {"timed out", FakeRunner::timed_out(std::chrono::seconds(30)), true, "timed out after 30 s"},
    };
    for (const Case& c : cases) {
        FakeRunner fake;
        fake.on({"ip", "route", "del", "10.2.0.0/16"}, c.result);
        std::vector<IpNet> del = {net("10.2.0.0", 16), net("10.3.0.0", 16)};
        // Stdout is captured because the WARN line for a kept route is written there.
        testing::internal::CaptureStdout();
        auto kept = run_sync([&](boost::asio::io_context&) { return remove_routes(fake, "wt0", del); });
        std::string out = testing::internal::GetCapturedStdout();
        // Both deletions are issued in every case, whatever the first one returned.
        EXPECT_EQ(fake.argvs(), (std::vector<Argv>{{"ip", "route", "del", "10.2.0.0/16", "dev", "wt0"},
                                                   {"ip", "route", "del", "10.3.0.0/16", "dev", "wt0"}}))
            << c.what;
        EXPECT_EQ(kept, c.kept ? std::vector<IpNet>{net("10.2.0.0", 16)} : std::vector<IpNet>{}) << c.what;
        const auto warn = out.find("WARN sivex_wg::command: route removal failed iface=\"wt0\" route=10.2.0.0/16");
        // A WARN line appears exactly when the route is kept, never for removed or absent ones.
        EXPECT_EQ(warn != std::string::npos, c.kept) << c.what << ": " << out;
        // For a timeout, only the "timed out after 30 s" text is required in the log line.
        if (c.logged) {
            EXPECT_NE(out.find(c.logged), std::string::npos) << c.what << ": " << out;
        }
    }
}

// For any interface name, take_peer_updates returns an empty collection.
TEST(Peers, TakePeerUpdatesIsAlwaysEmpty) { EXPECT_TRUE(take_peer_updates("wt0").empty()); }

TEST(IpForward, WritesOneByteOrReportsTheWrite) {
    // mkstemp replaces the X's with a unique suffix and creates the file; the descriptor is closed
    // so enable_ip_forward opens the path itself.
    char tmpl[] = "/tmp/sivex-fwd-XXXXXX";
    int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::close(fd);
    ASSERT_TRUE(enable_ip_forward(tmpl));
    std::ifstream in(tmpl);
    // The file must hold exactly the single byte "1", with no newline.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1");
    ::unlink(tmpl);

    // A path in a missing directory makes the write fail, and the error names the operation as
    // `write <path>` with the OS errno text.
    auto r = enable_ip_forward("/nonexistent-dir/ip_forward");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "io error running `write /nonexistent-dir/ip_forward`: No such file or directory (os error 2)");
}

// Only ip's "Cannot find device" counts as an already-removed interface; a kernel refusal, a spawn
// error and a timeout are all errors, the timeout showing as a SIGKILL status.
TEST(InterfaceDown, OnlyIpsOwnNoSuchDeviceCountsAsGone) {
    struct Case {
        RunResult result;
        std::optional<std::string> error;  // none: success
    };
    const Case cases[] = {
        {FakeRunner::ok(), std::nullopt},
        {FakeRunner::exit(1, "Cannot find device \"wt0\"\n"), std::nullopt},
        {FakeRunner::exit(2, "RTNETLINK answers: Operation not permitted\n"),
         "command `ip link del dev wt0` failed (status exit status: 2): RTNETLINK answers: Operation not permitted"},
        {FakeRunner::spawn_error(ENOENT), "io error running `ip`: No such file or directory (os error 2)"},
        {FakeRunner::timed_out(std::chrono::seconds(30)),
         "command `ip link del dev wt0` failed (status signal: 9 (SIGKILL)): timed out after 30 s"},
    };
    for (const Case& c : cases) {
        FakeRunner fake;
        // The prefix {"ip"} matches the single `ip link del` command that interface_down issues.
        fake.on({"ip"}, c.result);
        auto r = run_sync([&](boost::asio::io_context&) { return interface_down(fake, "wt0"); });
        EXPECT_EQ(fake.argvs(), (std::vector<Argv>{{"ip", "link", "del", "dev", "wt0"}}));
        if (!c.error) {
            EXPECT_TRUE(r) << r.error().text();
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), *c.error);
    }
}
