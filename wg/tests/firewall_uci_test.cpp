// uci mode against the uci stand-in: exact argument vectors, the committed
// configuration and the state file, for the overlay zone and advertised routes.
#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "firewall_test_util.hpp"
#include "sivex/wg/fake_runner.hpp"
#include "sivex/wg/firewall_routes.hpp"
#include "sivex/wg/firewall_state.hpp"
#include "sivex/wg/text.hpp"

using namespace sivex;
using namespace sivex::wg;
using namespace sivex::wg::test;

namespace {

AdvertisedRoute route(const char* addr, std::uint8_t prefix, bool masq) {
    return AdvertisedRoute{IpNet{*parse_ip(addr), prefix}, masq};
}

CmdResult<void> apply(const UciStore& store, std::vector<AdvertisedRoute> routes, std::vector<Argv>& log,
                      std::vector<Cue>* cues = nullptr, std::vector<std::string>* inputs = nullptr) {
    return with_runner(
        log, [&](Runner& r) { return apply_advertised_routes(r, "wt0", routes, store.paths); }, cues, inputs);
}

// Section ids of "uci add" differ between stores; compare them as "cfgID".
std::vector<Argv> normalised(std::vector<Argv> log, const UciStore& store) {
    static const std::regex id("cfg[0-9a-f]{6}");
    for (auto& argv : log)
        for (auto& a : argv) {
            a = std::regex_replace(a, id, "cfgID");
            if (a == store.paths.firewall_init) a = "/etc/init.d/firewall";
        }
    return log;
}

Argv uci(std::initializer_list<std::string> args) {
    Argv v{"uci"};
    v.insert(v.end(), args);
    return v;
}

std::string fixture_with_overlay() { return std::string(kDefaultFirewall) + kOverlayZone; }


}  // namespace

TEST(OverlayZone, BuiltFromScratchThenLeftAlone) {
    UciStore store;
    std::vector<Argv> log;
    std::vector<std::string> inputs;
    auto r = with_runner(
        log, [&](Runner& run) { return ensure_overlay_zone(run, "wt0", store.paths); }, nullptr, &inputs);
    ASSERT_TRUE(r) << r.error().text();
    const std::vector<Argv> want{
        uci({"show", "firewall"}),
        uci({"batch"}),
        uci({"commit", "firewall"}),
        {"/etc/init.d/firewall", "reload"},
    };
    EXPECT_EQ(normalised(log, store), want);
    EXPECT_EQ(inputs[1],
              "set firewall.sivex=zone\nset firewall.sivex.name=sivex\nset firewall.sivex.input=ACCEPT\n"
              "set firewall.sivex.output=ACCEPT\nset firewall.sivex.forward=ACCEPT\nadd_list firewall.sivex.device=wt0\n");
    EXPECT_NE(store.committed().find("config zone 'sivex'\n\toption name 'sivex'\n\toption input 'ACCEPT'\n"
                                     "\toption output 'ACCEPT'\n\toption forward 'ACCEPT'\n\tlist device 'wt0'\n"),
              std::string::npos)
        << store.committed();
    EXPECT_EQ(store.init_log(), "reload\n");

    log.clear();
    r = with_runner(log, [&](Runner& run) { return ensure_overlay_zone(run, "wt0", store.paths); });
    ASSERT_TRUE(r);
    EXPECT_EQ(log, (std::vector<Argv>{uci({"show", "firewall"}), uci({"changes", "firewall"})}));
}

TEST(OverlayZone, DeviceWordsMatchExactly) {
    struct Case {
        const char* devices;
        const char* iface;
        bool rebuilt;
    };
    for (const Case& c : {Case{"wt0 wg1", "wg1", false}, Case{"wt01", "wt0", true}}) {
        std::string fw = std::string(kDefaultFirewall) + "\nconfig zone 'sivex'\n\toption name 'sivex'\n";
        for (auto d : split_ws(c.devices)) fw += "\tlist device '" + std::string(d) + "'\n";
        UciStore store(fw);
        std::vector<Argv> log;
        auto r = with_runner(log, [&](Runner& run) { return ensure_overlay_zone(run, c.iface, store.paths); });
        ASSERT_TRUE(r);
        EXPECT_EQ(log.size() > 2, c.rebuilt) << c.devices;  // a reading and "changes" when left alone
        const std::string shown = store.show();
        if (c.rebuilt)
            EXPECT_NE(shown.find("firewall.sivex.device='" + std::string(c.iface) + "'\n"), std::string::npos) << shown;
        else
            EXPECT_NE(shown.find("firewall.sivex.device='wt0' 'wg1'\n"), std::string::npos) << shown;
    }
}

TEST(OverlayZone, StagedZoneOfAnInterruptedRunIsCommitted) {
    UciStore store;
    ::setenv("UCI_STANDIN_FAIL", "^commit firewall$", 1);
    std::vector<Argv> log;
    auto r = with_runner(log, [&](Runner& run) { return ensure_overlay_zone(run, "wt0", store.paths); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "command `uci commit firewall` failed (status non-zero): ");
    EXPECT_EQ(store.committed().find("sivex"), std::string::npos);

    ::unsetenv("UCI_STANDIN_FAIL");
    r = with_runner(log, [&](Runner& run) { return ensure_overlay_zone(run, "wt0", store.paths); });
    ASSERT_TRUE(r);
    EXPECT_NE(store.committed().find("list device 'wt0'"), std::string::npos) << store.committed();
}

TEST(OverlayZone, FailedStepChangesNothingItDidNotSay) {
    // A reading that failed once rebuilt a zone it took for absent; now every
    // failure is the call's error, and the next good call leaves a sound zone.
    struct Case {
        const char* name;
        bool zone_listed;  // the zone already lists wt0
        Argv failing;
        RunResult answer;
        const char* error;
    };
    const Case cases[] = {
        {"reading: I/O error", true, {"uci", "show"}, FakeRunner::exit(2, "uci: I/O error\n"), "uci show firewall"},
        {"reading: start failure", false, {"uci", "show"}, FakeRunner::spawn_error(EMFILE), "uci show firewall"},
        {"staged changes unknown", true, {"uci", "changes"}, FakeRunner::timed_out(std::chrono::seconds(30)), "uci changes firewall"},
        {"batch: lock", false, {"uci", "batch"}, FakeRunner::exit(4, "uci: resource busy\n"), "uci batch"},
        {"reload fails", false, {"FIREWALL_INIT"}, FakeRunner::exit(1), "reload"},
    };
    for (const Case& c : cases) {
        UciStore store(c.zone_listed ? fixture_with_overlay() : std::string(kDefaultFirewall));
        const std::string before = store.committed();
        Argv prefix = c.failing;
        if (prefix[0] == "FIREWALL_INIT") prefix[0] = store.paths.firewall_init;
        std::vector<Cue> cues{{prefix, c.answer, {}}};
        std::vector<Argv> log;
        auto r = with_runner(log, [&](Runner& run) { return ensure_overlay_zone(run, "wt0", store.paths); }, &cues);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().text().find(c.error), std::string::npos) << c.name << ": " << r.error().text();
        if (c.zone_listed) EXPECT_EQ(store.committed(), before) << c.name;
        EXPECT_EQ(std::ranges::count(log, uci({"-q", "delete", "firewall.sivex"})), 0) << c.name;

        r = with_runner(log, [&](Runner& run) { return ensure_overlay_zone(run, "wt0", store.paths); });
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        EXPECT_NE(store.committed().find("list device 'wt0'"), std::string::npos) << c.name;
        if (c.failing[0] == "FIREWALL_INIT") EXPECT_EQ(store.init_log(), "reload\n") << c.name;
        EXPECT_FALSE(fs::exists(store.paths.state_file + ".reload")) << c.name;
        EXPECT_FALSE(fs::exists(store.conf() / ".staged" / "firewall")) << c.name;
    }
}

TEST(OverlayZone, WithoutUciNothingRuns) {
    UciStore store;
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    FakeRunner fake;
    auto r = run_sync([&](asio::io_context&) { return ensure_overlay_zone(fake, "wt0", store.paths); });
    EXPECT_TRUE(r);
    EXPECT_TRUE(fake.calls().empty());
}

TEST(UciPrimitives, ZonesLookedAtStopAtThirtyTwo) {
    // 32 zones before lan: a route no zone owns falls back to a lan that is never looked at.
    std::string fw = fixture_with_overlay();
    std::string guests;
    for (int i = 0; i < 32; ++i) guests += "config zone\n\toption name 'guest" + std::to_string(i) + "'\n\n";
    fw.insert(fw.find("config zone\n\toption name 'lan'"), guests);
    UciStore store(fw);
    std::vector<Argv> log;
    auto r = apply(store, {route("10.99.0.0", 16, false)}, log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cmd, "uci: no firewall zone owns 10.99.0.0/16");
    EXPECT_EQ(store.committed(), fw);
    EXPECT_FALSE(fs::exists(store.conf() / ".staged" / "firewall"));
}

TEST(UciPrimitives, ReadingParsesWhatUciShows) {
    auto pkg = parse_uci_show("firewall",
                              "firewall.sivex=zone\n"
                              "firewall.sivex.device='wt0' 'wg 1'\n"
                              "firewall.@zone[1]=zone\n"
                              "firewall.@zone[1].name='it'\\''s'\n");
    ASSERT_TRUE(pkg) << pkg.error().message();
    ASSERT_EQ(pkg->sections.size(), 2u);
    EXPECT_EQ(pkg->sections[0].options.at("device"), (std::vector<std::string>{"wt0", "wg 1"}));
    EXPECT_EQ(pkg->sections[1].ref, "@zone[1]");
    EXPECT_EQ(pkg->sections[1].index, 1);
    EXPECT_EQ(pkg->sections[1].get("name"), "it's");
    // Output that is not a reading of the package fails it, rather than reading as "nothing set".
    for (const char* bad : {"network.lan=interface\n", "firewall.@zone[0].name='lan'\n", "firewall.x=zone\nfirewall.x.name='a\n",
                            "uci: Entry not found\n"})
        EXPECT_FALSE(parse_uci_show("firewall", bad)) << bad;
    EXPECT_EQ(uci_batch_word("firewall.@zone[0].masq_dest=10.1.0.0/24"), "firewall.@zone[0].masq_dest=10.1.0.0/24");
    EXPECT_EQ(uci_batch_word("firewall.x.name=a b'c"), "'firewall.x.name=a b'\\''c'");
}

TEST(UciPrimitives, ForwardingLookup) {
    // Index 1 has lost its src (a run killed between "add" and "set"); it must
    // not hide the forwarding sivex → lan at index 3, so none is added.
    std::string fw = fixture_with_overlay() +
                     "\nconfig forwarding\n\toption dest 'x'\n"
                     "\nconfig forwarding\n\toption src 'guest'\n\toption dest 'wan'\n"
                     "\nconfig forwarding\n\toption src 'sivex'\n\toption dest 'lan'\n";
    UciStore store(fw);
    std::vector<Argv> log;
    std::vector<std::string> inputs;
    ASSERT_TRUE(apply(store, {route("192.168.1.0", 24, false)}, log, nullptr, &inputs));
    ASSERT_EQ(log[2], uci({"batch"}));
    EXPECT_EQ(inputs[2], "add firewall forwarding\nset firewall.@forwarding[-1].src=lan\n"
                         "set firewall.@forwarding[-1].dest=sivex\n");
    EXPECT_EQ(load_fw_state(store.paths.state_file)->state.zones["lan"], (ZoneFw{.fwd_in = false, .fwd_out = true}));
}

TEST(UciPrimitives, ErrorsNameTheWholeCommand) {
    FakeRunner fake;
    fake.on({"uci"}, FakeRunner::spawn_error(ENOENT));
    auto r = run_sync([&](asio::io_context&) { return run_uci(fake, {"commit", "firewall"}); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CommandError::Kind::Spawn);
    EXPECT_EQ(r.error().cmd, "uci commit firewall");
}

TEST(AdvertisedRoutesUci, InstallMatchesZoneRecordsAndRepeatsQuietly) {
    UciStore store(fixture_with_overlay());
    std::vector<Argv> log;
    std::vector<std::string> inputs;
    auto r = apply(store, {route("192.168.1.0", 24, true)}, log, nullptr, &inputs);
    ASSERT_TRUE(r) << r.error().text();
    const std::vector<Argv> want{
        uci({"show", "firewall"}),
        uci({"show", "network"}),
        uci({"batch"}),
        uci({"commit", "firewall"}),
        {"/etc/init.d/firewall", "reload"},
    };
    EXPECT_EQ(normalised(log, store), want);
    EXPECT_EQ(inputs[2],
              "set firewall.@zone[0].masq=1\n"
              "add_list firewall.@zone[0].masq_dest=192.168.1.0/24\n"
              "add firewall forwarding\nset firewall.@forwarding[-1].src=sivex\nset firewall.@forwarding[-1].dest=lan\n"
              "add firewall forwarding\nset firewall.@forwarding[-1].src=lan\nset firewall.@forwarding[-1].dest=sivex\n");

    const std::string state = read_text(store.paths.state_file);
    EXPECT_EQ(state,
              "{\n"
              "  \"routes\": {\n"
              "    \"192.168.1.0/24\": {\n"
              "      \"zone\": \"lan\",\n"
              "      \"masq_dest\": true\n"
              "    }\n"
              "  },\n"
              "  \"zones\": {\n"
              "    \"lan\": {\n"
              "      \"fwd_in\": true,\n"
              "      \"fwd_out\": true,\n"
              "      \"masq\": true\n"
              "    }\n"
              "  }\n"
              "}");
    const std::string shown = store.show();
    for (const char* line : {"firewall.@forwarding[1].src='sivex'", "firewall.@forwarding[1].dest='lan'",
                             "firewall.@forwarding[2].src='lan'", "firewall.@forwarding[2].dest='sivex'",
                             "firewall.@zone[0].masq='1'", "firewall.@zone[0].masq_dest='192.168.1.0/24'"})
        EXPECT_NE(shown.find(std::string(line) + "\n"), std::string::npos) << line << "\n" << shown;
    EXPECT_EQ(store.show(), shown);  // nothing left staged: it is all committed
    EXPECT_EQ(store.committed().find("cfg"), std::string::npos);

    // Again: two readings; nothing staged or committed.
    log.clear();
    r = apply(store, {route("192.168.1.0", 24, true)}, log);
    ASSERT_TRUE(r);
    EXPECT_EQ(log, (std::vector<Argv>{uci({"show", "firewall"}), uci({"show", "network"})}));
    EXPECT_EQ(read_text(store.paths.state_file), state);
    EXPECT_EQ(store.init_log(), "reload\n");
}

TEST(AdvertisedRoutesUci, ZoneMatching) {
    struct Case {
        const char* name;
        std::string network;  // the uci network package
        const char* addr;
        std::uint8_t prefix;
        std::string zone;  // expected; empty: the no-zone error
    };
    const std::string lan_slash = std::regex_replace(std::string(kDefaultNetwork), std::regex("'192.168.1.1'"),
                                                     "'192.168.1.1/24'");
    const std::string guest = std::string(kDefaultNetwork) +
                              "\nconfig interface 'guest'\n\toption ipaddr '10.7.0.1'\n";
    const Case cases[] = {
        {"address inside lan", kDefaultNetwork, "192.168.1.0", 24, "lan"},
        {"no zone owns it: fallback to lan", kDefaultNetwork, "10.99.0.0", 16, "lan"},
        {"ipaddr with a prefix never matches", lan_slash, "192.168.1.0", 24, "lan"},
        {"second network word of a zone", guest, "10.7.0.0", 24, "wan"},
    };
    for (const Case& c : cases) {
        // wan gets the guest network as a second word to show every word is tried.
        std::string fw = std::regex_replace(fixture_with_overlay(), std::regex("list network 'wan6'"),
                                            "list network 'wan6'\n\tlist network 'guest'");
        UciStore store(fw, c.network);
        std::vector<Argv> log;
        auto r = apply(store, {route(c.addr, c.prefix, false)}, log);
        ASSERT_TRUE(r) << c.name << ": " << r.error().text();
        auto state = load_fw_state(store.paths.state_file)->state;
        ASSERT_EQ(state.routes.size(), 1u) << c.name;
        EXPECT_EQ(state.routes.begin()->second.zone, c.zone) << c.name;
        // Each package read once, whatever the number of zones and networks.
        EXPECT_EQ(std::ranges::count(log, uci({"show", "firewall"})), 1) << c.name;
        EXPECT_EQ(std::ranges::count(log, uci({"show", "network"})), 1) << c.name;
    }

    UciStore no_lan(std::regex_replace(fixture_with_overlay(), std::regex("option name 'lan'"),
                                       "option name 'office'"));
    std::vector<Argv> log;
    auto r = apply(no_lan, {route("10.99.0.0", 16, true)}, log);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "command `uci: no firewall zone owns 10.99.0.0/16` failed (status not found): ");
}

TEST(AdvertisedRoutesUci, OwnersSettingsAreUsedButNeverRemoved) {
    // The owner already masquerades lan (as "yes") and forwards lan → sivex.
    std::string fw = std::regex_replace(fixture_with_overlay(), std::regex("option name 'lan'"),
                                        "option name 'lan'\n\toption masq 'yes'\n\tlist masq_dest '10.0.0.0/8'") +
                     "\nconfig forwarding\n\toption src 'lan'\n\toption dest 'sivex'\n";
    UciStore store(fw);
    std::vector<Argv> log;
    ASSERT_TRUE(apply(store, {route("192.168.1.0", 24, true)}, log));
    auto state = load_fw_state(store.paths.state_file)->state;
    EXPECT_EQ(state.zones["lan"], (ZoneFw{.fwd_in = true, .fwd_out = false, .masq = false}));
    EXPECT_TRUE(state.routes["192.168.1.0/24"].masq_dest);

    ASSERT_TRUE(apply(store, {}, log));
    const std::string shown = store.show();
    EXPECT_NE(shown.find("firewall.@zone[0].masq='yes'\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("firewall.@zone[0].masq_dest='10.0.0.0/8'\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(".src='lan'\nfirewall.@forwarding[1].dest='sivex'"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("src='sivex'"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("192.168.1.0/24"), std::string::npos) << shown;
    EXPECT_EQ(read_text(store.paths.state_file), "{\n  \"routes\": {},\n  \"zones\": {}\n}");
}

TEST(AdvertisedRoutesUci, OwnersUnlimitedMasqueradeIsNotNarrowed) {
    std::string fw = std::regex_replace(fixture_with_overlay(), std::regex("option name 'lan'"),
                                        "option name 'lan'\n\toption masq '1'");
    UciStore store(fw);
    std::vector<Argv> log;
    ASSERT_TRUE(apply(store, {route("192.168.1.0", 24, true)}, log));
    EXPECT_EQ(store.show().find("masq_dest"), std::string::npos) << store.show();
    EXPECT_FALSE(load_fw_state(store.paths.state_file)->state.routes["192.168.1.0/24"].masq_dest);
}

TEST(AdvertisedRoutesUci, WithdrawalUndoesOnlyWhatNoRouteStillNeeds) {
    UciStore store(fixture_with_overlay());
    std::vector<Argv> log;
    // Two routes in lan (one masquerading), one in wan's fallback... all in lan here.
    ASSERT_TRUE(apply(store, {route("192.168.1.0", 24, true), route("192.168.1.0", 25, false)}, log));
    auto state = load_fw_state(store.paths.state_file)->state;
    ASSERT_EQ(state.routes.size(), 2u);
    EXPECT_EQ(state.routes["192.168.1.0/25"].zone, "lan");

    // The masquerading route goes: its masq_dest entry and the zone's masq go
    // with it (never masq without masq_dest), the forwardings stay for /25.
    ASSERT_TRUE(apply(store, {route("192.168.1.0", 25, false)}, log));
    std::string shown = store.show();
    EXPECT_EQ(shown.find("@zone[0].masq"), std::string::npos) << shown;
    EXPECT_NE(shown.find("src='sivex'"), std::string::npos) << shown;
    state = load_fw_state(store.paths.state_file)->state;
    EXPECT_EQ(state.routes.size(), 1u);
    EXPECT_EQ(state.zones["lan"], (ZoneFw{.fwd_in = true, .fwd_out = true, .masq = false}));

    // Masquerade switched on and off again for a route that stays.
    ASSERT_TRUE(apply(store, {route("192.168.1.0", 25, true)}, log));
    EXPECT_NE(store.show().find("masq_dest='192.168.1.0/25'"), std::string::npos);
    ASSERT_TRUE(apply(store, {route("192.168.1.0", 25, false)}, log));
    EXPECT_EQ(store.show().find("@zone[0].masq"), std::string::npos) << store.show();

    // The last route goes: everything of sivex's is gone but its zone.
    log.clear();
    ASSERT_TRUE(apply(store, {}, log));
    std::string committed = store.committed();
    std::string want = std::string(kDefaultFirewall) + kOverlayZone;
    EXPECT_EQ(committed, want);
    EXPECT_EQ(read_text(store.paths.state_file), "{\n  \"routes\": {},\n  \"zones\": {}\n}");
    EXPECT_EQ(std::ranges::count(log, uci({"commit", "firewall"})), 1);
}

TEST(AdvertisedRoutesUci, NothingRecordedNothingRuns) {
    UciStore store;
    FakeRunner fake;
    auto r = run_sync([&](asio::io_context&) { return apply_advertised_routes(fake, "wt0", {}, store.paths); });
    EXPECT_TRUE(r);
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_FALSE(fs::exists(store.paths.state_file));
}

TEST(AdvertisedRoutesUci, FailedStepLeavesTheOwnersSettingsAndItsRecordsThenRepairs) {
    // The owner masquerades lan (to 10.0.0.0/8) and forwards lan → sivex; sivex adds
    // the forwarding sivex → lan and its route's masq_dest entry, and nothing else.
    const std::string fw = std::regex_replace(fixture_with_overlay(), std::regex("option name 'lan'"),
                                              "option name 'lan'\n\toption masq '1'\n\tlist masq_dest '10.0.0.0/8'") +
                           "\nconfig forwarding\n\toption src 'lan'\n\toption dest 'sivex'\n";
    const std::string recorded =
        "{\n  \"routes\": {\n    \"192.168.1.0/24\": {\n      \"zone\": \"lan\",\n      \"masq_dest\": true\n    }\n"
        "  },\n  \"zones\": {\n    \"lan\": {\n      \"fwd_in\": true,\n      \"fwd_out\": false,\n      \"masq\": false\n"
        "    }\n  }\n}";
    const std::string empty = "{\n  \"routes\": {},\n  \"zones\": {}\n}";
    const RunResult io_error = FakeRunner::exit(2, "uci: I/O error\n");
    const RunResult lock = FakeRunner::exit(4, "uci: resource busy\n");
    struct Case {
        const char* name;
        bool withdrawal;
        Argv failing;             // a run answered on cue; empty: see line / save
        RunResult answer;
        std::optional<int> times;
        const char* failing_line;  // a batch line the uci stand-in fails
        bool save_fails;
        const char* error;         // in the pass's error
        bool committed_changed;    // the committed package differs from before the pass
        bool recorded;             // the state file holds the route after the failed pass
        bool repeat = false;       // the install, repeated over an installed route with a commit still owed
    };
    const Case cases[] = {
        {"reading firewall: I/O error", false, {"uci", "show", "firewall"}, io_error, {}, nullptr, false, "uci show firewall", false, false},
        {"reading firewall: start failure once", false, {"uci", "show", "firewall"}, FakeRunner::spawn_error(EMFILE), 1, nullptr, false, "uci show firewall", false, false},
        {"reading network: time-out", false, {"uci", "show", "network"}, FakeRunner::timed_out(std::chrono::seconds(30)), {}, nullptr, false, "uci show network", false, false},
        {"batch: lock", false, {"uci", "batch"}, lock, {}, nullptr, false, "uci batch", false, true},
        {"batch: a line fails", false, {}, lock, {}, "^add_list firewall", false, "uci: I/O error", false, true},
        {"commit: I/O error", false, {"uci", "commit"}, io_error, {}, nullptr, false, "uci commit firewall", false, true},
        {"reload fails", false, {"FIREWALL_INIT"}, FakeRunner::exit(1), {}, nullptr, false, "reload", true, true},
        {"record not written", false, {}, lock, {}, nullptr, true, "write ", false, false},
        {"repeat, commit owed by an earlier pass: lock", false, {"uci", "commit"}, lock, {}, nullptr, false, "uci commit firewall", false, true, true},
        {"withdrawal, reading: I/O error", true, {"uci", "show", "firewall"}, io_error, {}, nullptr, false, "uci show firewall", false, true},
        {"withdrawal, batch: lock once", true, {"uci", "batch"}, lock, 1, nullptr, false, "uci batch", false, true},
        {"withdrawal, batch: a line fails", true, {}, lock, {}, "^del_list", false, "uci: I/O error", false, true},
        {"withdrawal, commit: start failure", true, {"uci", "commit"}, FakeRunner::spawn_error(EMFILE), {}, nullptr, false, "uci commit firewall", false, true},
        {"withdrawal, reload fails", true, {"FIREWALL_INIT"}, FakeRunner::exit(1), {}, nullptr, false, "reload", true, true},
        {"withdrawal, record not dropped", true, {}, lock, {}, nullptr, true, "write ", true, true},
    };
    const std::vector<AdvertisedRoute> advertised{route("192.168.1.0", 24, true)};
    for (const Case& c : cases) {
        UciStore store(fw);
        std::vector<Argv> log;
        std::vector<AdvertisedRoute> wanted = advertised;
        if (c.withdrawal || c.repeat) ASSERT_TRUE(apply(store, advertised, log)) << c.name;
        if (c.withdrawal) wanted.clear();
        const std::string committed_before = store.committed();
        std::vector<Cue> cues;
        if (!c.failing.empty()) {
            Argv prefix = c.failing;
            if (prefix[0] == "FIREWALL_INIT") prefix[0] = store.paths.firewall_init;
            cues.push_back({prefix, c.answer, c.times});
        }
        if (c.failing_line) {
            ::setenv("UCI_STANDIN_FAIL", c.failing_line, 1);
            ::setenv("UCI_STANDIN_FAIL_TEXT", "uci: I/O error", 1);
        }
        if (c.save_fails) fs::create_directories(store.paths.state_file + ".tmp");
        if (c.repeat) write_text(store.paths.state_file + ".reload", "");

        auto failed = apply(store, wanted, log, &cues);
        ASSERT_FALSE(failed) << c.name;
        EXPECT_NE(failed.error().text().find(c.error), std::string::npos) << c.name << ": " << failed.error().text();
        const std::string shown = store.show();
        for (const char* owners : {"firewall.@zone[0].masq='1'\n", "firewall.@zone[0].masq_dest='10.0.0.0/8'",
                                   ".src='lan'\nfirewall.@forwarding[1].dest='sivex'\n", "firewall.@zone[1].name='wan'\n",
                                   "firewall.sivex.device='wt0'\n"})
            EXPECT_NE(shown.find(owners), std::string::npos) << c.name << ": " << owners << "\n" << shown;
        EXPECT_EQ(store.committed() != committed_before, c.committed_changed) << c.name << "\n" << store.committed();
        EXPECT_EQ(fs::exists(store.paths.state_file) ? read_text(store.paths.state_file) : "", c.recorded ? recorded : "")
            << c.name;

        ::unsetenv("UCI_STANDIN_FAIL");
        ::unsetenv("UCI_STANDIN_FAIL_TEXT");
        fs::remove(store.paths.state_file + ".tmp");
        cues.clear();
        const bool reload_failed = c.failing == Argv{"FIREWALL_INIT"};
        // A batch that went out owes its commit and reload until a reload succeeded.
        const bool batch_sent = reload_failed || c.failing == Argv{"uci", "commit"} ||
                                c.failing == Argv{"uci", "batch"} || c.failing_line;
        EXPECT_EQ(fs::exists(store.paths.state_file + ".reload"), batch_sent) << c.name;
        const std::string reloads = store.init_log();
        auto good = apply(store, wanted, log);
        ASSERT_TRUE(good) << c.name << ": " << good.error().text();
        // A reload that failed is owed until one succeeds, also with nothing to commit.
        if (reload_failed) EXPECT_EQ(store.init_log(), reloads + "reload\n") << c.name;
        EXPECT_FALSE(fs::exists(store.paths.state_file + ".reload")) << c.name;
        EXPECT_FALSE(fs::exists(store.conf() / ".staged" / "firewall")) << c.name;
        EXPECT_EQ(read_text(store.paths.state_file), c.withdrawal ? empty : recorded) << c.name;
        if (!c.withdrawal) {
            EXPECT_NE(store.show().find("masq_dest='10.0.0.0/8' '192.168.1.0/24'\n"), std::string::npos) << c.name;
            ASSERT_TRUE(apply(store, {}, log)) << c.name;
        }
        // Withdrawn: the package is the owner's again, to the byte.
        EXPECT_EQ(store.committed(), fw) << c.name;
        EXPECT_EQ(read_text(store.paths.state_file), empty) << c.name;
    }
}

TEST(AdvertisedRoutesUci, ForwardingsPastAnyCountAreSeen) {
    // The owner's 64 forwardings put sivex's own past the 64th. A reading is whole, so
    // they are found: a pass that looked at the first 64 only added two more on every
    // apply (a commit and a firewall reload each time) and forgot them at withdrawal.
    std::string fw = fixture_with_overlay();
    for (int i = 1; i < 64; ++i) fw += "\nconfig forwarding\n\toption src 'guest" + std::to_string(i) + "'\n\toption dest 'wan'\n";
    UciStore store(fw);
    std::vector<Argv> log;
    ASSERT_TRUE(apply(store, {route("192.168.1.0", 24, false)}, log));
    const std::string installed = store.committed();
    EXPECT_NE(store.show().find("firewall.@forwarding[65].dest='sivex'\n"), std::string::npos) << store.show();

    log.clear();
    ASSERT_TRUE(apply(store, {route("192.168.1.0", 24, false)}, log));
    EXPECT_EQ(log, (std::vector<Argv>{uci({"show", "firewall"}), uci({"show", "network"})}));
    EXPECT_EQ(store.committed(), installed);

    ASSERT_TRUE(apply(store, {}, log));
    EXPECT_EQ(store.committed(), fw);
    EXPECT_EQ(read_text(store.paths.state_file), "{\n  \"routes\": {},\n  \"zones\": {}\n}");
}

TEST(AdvertisedRoutesUci, WithdrawalFindsItsZoneWhereverTheOwnerMovedIt) {
    // Between install and withdrawal the owner puts zones ahead of lan. What sivex set
    // in lan (masq, its masq_dest entry, the forwardings) is still on the host, so the
    // withdrawal must find lan in the whole reading: one that stopped at 32 zones, or at
    // a zone without a name, dropped the records and left the settings for good.
    struct Case {
        const char* name;
        std::string ahead;
    };
    std::string many;
    for (int i = 0; i < 32; ++i) many += "config zone\n\toption name 'guest" + std::to_string(i) + "'\n\n";
    const Case cases[] = {
        {"32 zones", many},
        {"a zone without a name", "config zone\n\toption input 'REJECT'\n\n"},
    };
    for (const Case& c : cases) {
        UciStore store(fixture_with_overlay());
        std::vector<Argv> log;
        ASSERT_TRUE(apply(store, {route("192.168.1.0", 24, true)}, log)) << c.name;
        std::string moved = store.committed();
        moved.insert(moved.find("config zone\n\toption name 'lan'"), c.ahead);
        write_text(store.conf() / "firewall", moved);

        ASSERT_TRUE(apply(store, {}, log)) << c.name;
        std::string owners = fixture_with_overlay();
        owners.insert(owners.find("config zone\n\toption name 'lan'"), c.ahead);
        EXPECT_EQ(store.committed(), owners) << c.name;
        EXPECT_EQ(read_text(store.paths.state_file), "{\n  \"routes\": {},\n  \"zones\": {}\n}") << c.name;
    }
}

TEST(AdvertisedRoutesUci, OwnersOddValuesAreReadAndKept) {
    // uci shows a value as it is between quotes, a newline included, so one shown
    // option can span lines. A reading that split lines first failed on every pass
    // on such a router: no route could be installed, and none withdrawn.
    const std::string fw = fixture_with_overlay() +
                           "\nconfig rule\n\toption name 'Allow\nguests'\n\toption src 'wan'\n\toption target 'ACCEPT'\n";
    UciStore store(fw);
    std::vector<Argv> log;
    auto r = apply(store, {route("192.168.1.0", 24, true)}, log);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NE(store.show().find("firewall.@zone[0].masq_dest='192.168.1.0/24'\n"), std::string::npos) << store.show();
    r = apply(store, {}, log);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(store.committed(), fw);

    auto pkg = parse_uci_show("firewall",
                              "firewall.@rule[0]=rule\n"
                              "firewall.@rule[0].name='Allow\nguests' 'it'\\''s'\n"
                              "firewall.cfg0a1b2c=zone\n"
                              "firewall.cfg0a1b2c.name='lan'\n");
    ASSERT_TRUE(pkg) << pkg.error().message();
    ASSERT_EQ(pkg->sections.size(), 2u);
    EXPECT_EQ(pkg->sections[0].options.at("name"), (std::vector<std::string>{"Allow\nguests", "it's"}));
    EXPECT_EQ(pkg->sections[1].ref, "cfg0a1b2c");
    EXPECT_EQ(pkg->sections[1].get("name"), "lan");
}

TEST(AdvertisedRoutesUci, RouteThatChangesZoneLeavesNothingInTheOldOne) {
    // 10.7.0.0/24 falls back to lan and masquerades there; then the owner gives it a
    // zone of its own (and its masquerade may be switched off at the same time). Its
    // masq_dest entry in lan goes first (that pass fails, so the apply is tried again),
    // the next pass installs it in guest, and the withdrawal leaves the owner's
    // configuration to the byte. The record used to follow the route to guest at once
    // and lan kept the entry for good.
    for (const bool masq_after : {true, false}) {
        UciStore store(fixture_with_overlay());
        std::vector<Argv> log;
        ASSERT_TRUE(apply(store, {route("10.7.0.0", 24, true)}, log));
        ASSERT_NE(store.show().find("firewall.@zone[0].masq_dest='10.7.0.0/24'\n"), std::string::npos) << store.show();

        const std::string guest = "\nconfig zone\n\toption name 'guest'\n\tlist network 'guest'\n";
        write_text(store.conf() / "firewall", store.committed() + guest);
        write_text(store.conf() / "network",
                   std::string(kDefaultNetwork) + "\nconfig interface 'guest'\n\toption ipaddr '10.7.0.1'\n");
        const std::vector<AdvertisedRoute> routes{route("10.7.0.0", 24, masq_after)};
        auto moved = apply(store, routes, log);
        ASSERT_FALSE(moved) << masq_after;
        EXPECT_EQ(moved.error().cmd, "uci: 10.7.0.0/24 moves from zone lan to guest");
        EXPECT_EQ(store.show().find("firewall.@zone[0].masq_dest"), std::string::npos) << store.show();

        auto r = apply(store, routes, log);
        ASSERT_TRUE(r) << masq_after << ": " << r.error().text();
        const std::string shown = store.show();
        EXPECT_EQ(shown.find("firewall.@zone[3].masq_dest='10.7.0.0/24'\n") != std::string::npos, masq_after) << shown;
        EXPECT_EQ(shown.find("firewall.@zone[0].masq"), std::string::npos) << shown;
        EXPECT_EQ(load_fw_state(store.paths.state_file)->state.routes["10.7.0.0/24"].zone, "guest");

        ASSERT_TRUE(apply(store, {}, log));
        EXPECT_EQ(store.committed(), fixture_with_overlay() + guest) << masq_after;
        EXPECT_EQ(read_text(store.paths.state_file), "{\n  \"routes\": {},\n  \"zones\": {}\n}");
    }
}

TEST(AdvertisedRoutesUci, OwnersStagedEditIsNotCommittedForThem) {
    // The owner stages an edit of their own (wan's input opened, say, to try it) and
    // has not committed it. A pass with nothing to change commits only what an
    // earlier pass of ours left staged; it used to commit whatever was staged and
    // reload the firewall, putting the owner's unfinished edit in force.
    UciStore store(fixture_with_overlay());
    std::vector<Argv> log;
    const std::vector<AdvertisedRoute> routes{route("192.168.1.0", 24, true)};
    ASSERT_TRUE(apply(store, routes, log));
    const std::string committed = store.committed();
    const std::string reloads = store.init_log();
    capture(std::string(SIVEX_STANDINS_DIR) + "/uci -c " + store.conf().string() + " set firewall.@zone[1].input=ACCEPT");

    ASSERT_TRUE(apply(store, routes, log));
    EXPECT_EQ(store.committed(), committed);
    EXPECT_EQ(store.init_log(), reloads);
    EXPECT_NE(store.show().find("firewall.@zone[1].input='ACCEPT'\n"), std::string::npos) << store.show();
}
