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
                      std::string iface = "wt0") {
    return with_runner(log, [&](Runner& r) { return apply_advertised_routes(r, iface, routes, store.paths); });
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

Argv get(std::string key) { return {"uci", "-q", "get", std::move(key)}; }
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
    auto r = with_runner(log, [&](Runner& run) { return ensure_overlay_zone(run, "wt0", store.paths); });
    ASSERT_TRUE(r) << r.error().text();
    const std::vector<Argv> want{
        get("firewall.sivex.device"),
        uci({"-q", "delete", "firewall.sivex"}),
        uci({"set", "firewall.sivex=zone"}),
        uci({"set", "firewall.sivex.name=sivex"}),
        uci({"set", "firewall.sivex.input=ACCEPT"}),
        uci({"set", "firewall.sivex.output=ACCEPT"}),
        uci({"set", "firewall.sivex.forward=ACCEPT"}),
        uci({"add_list", "firewall.sivex.device=wt0"}),
        uci({"commit", "firewall"}),
        {"/etc/init.d/firewall", "reload"},
    };
    EXPECT_EQ(normalised(log, store), want);
    EXPECT_NE(store.committed().find("config zone 'sivex'\n\toption name 'sivex'\n\toption input 'ACCEPT'\n"
                                     "\toption output 'ACCEPT'\n\toption forward 'ACCEPT'\n\tlist device 'wt0'\n"),
              std::string::npos)
        << store.committed();
    EXPECT_EQ(store.init_log(), "reload\n");

    log.clear();
    r = with_runner(log, [&](Runner& run) { return ensure_overlay_zone(run, "wt0", store.paths); });
    ASSERT_TRUE(r);
    EXPECT_EQ(log, (std::vector<Argv>{get("firewall.sivex.device"), uci({"changes", "firewall"})}));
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
        EXPECT_EQ(log.size() > 2, c.rebuilt) << c.devices;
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

TEST(OverlayZone, WithoutUciNothingRuns) {
    UciStore store;
    ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
    FakeRunner fake;
    auto r = run_sync([&](asio::io_context&) { return ensure_overlay_zone(fake, "wt0", store.paths); });
    EXPECT_TRUE(r);
    EXPECT_TRUE(fake.calls().empty());
}

TEST(UciPrimitives, ZoneLookupStopsAtThirtyTwo) {
    FakeRunner fake([](const Invocation&) { return FakeRunner::ok("guest\n"); });
    auto r = run_sync([&](asio::io_context&) { return find_zone_section(fake, "lan"); });
    EXPECT_FALSE(r.has_value());
    ASSERT_EQ(fake.calls().size(), 32u);
    EXPECT_EQ(fake.argvs().back(), get("firewall.@zone[31].name"));

    UciStore store;
    std::vector<Argv> log;
    auto lan = with_runner(log, [&](Runner& run) { return find_zone_section(run, "lan"); });
    EXPECT_EQ(lan, std::optional<std::string>("@zone[0]"));
}

TEST(UciPrimitives, ForwardingLookup) {
    // Index 1 has lost its src (a run killed between "add" and "set"); it must
    // not hide the forwarding at index 3.
    std::string fw = std::string(kDefaultFirewall) +
                     "\nconfig forwarding\n\toption dest 'x'\n"
                     "\nconfig forwarding\n\toption src 'guest'\n\toption dest 'wan'\n"
                     "\nconfig forwarding\n\toption src 'sivex'\n\toption dest 'lan'\n";
    UciStore store(fw);
    std::vector<Argv> log;
    auto added = with_runner(log, [&](Runner& run) { return add_forwarding(run, "sivex", "lan"); });
    ASSERT_TRUE(added);
    EXPECT_FALSE(*added);
    const std::vector<Argv> want{
        get("firewall.@forwarding[0].src"), get("firewall.@forwarding[0].dest"),
        get("firewall.@forwarding[1].src"), get("firewall.@forwarding[1]"),
        get("firewall.@forwarding[2].src"), get("firewall.@forwarding[2].dest"),
        get("firewall.@forwarding[3].src"), get("firewall.@forwarding[3].dest"),
    };
    EXPECT_EQ(log, want);

    ::setenv("UCI_STANDIN_ADD_EMPTY", "1", 1);
    auto empty = with_runner(log, [&](Runner& run) { return add_forwarding(run, "sivex", "wan"); });
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().cmd, "uci add firewall forwarding");
    EXPECT_EQ(empty.error().status, "no section id");
    EXPECT_EQ(empty.error().stderr_text, "");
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
    auto r = apply(store, {route("192.168.1.0", 24, true)}, log);
    ASSERT_TRUE(r) << r.error().text();
    const std::vector<Argv> want{
        get("firewall.sivex.device"),
        uci({"changes", "firewall"}),
        get("firewall.sivex.name"),
        get("firewall.@zone[0].name"),
        get("firewall.@zone[0].network"),
        get("network.lan.ipaddr"),
        get("firewall.@zone[0].name"),
        // sivex → lan: scan, then create
        get("firewall.@forwarding[0].src"), get("firewall.@forwarding[0].dest"),
        get("firewall.@forwarding[1].src"), get("firewall.@forwarding[1]"),
        uci({"add", "firewall", "forwarding"}),
        uci({"set", "firewall.cfgID.src=sivex"}),
        uci({"set", "firewall.cfgID.dest=lan"}),
        // lan → sivex
        get("firewall.@forwarding[0].src"), get("firewall.@forwarding[0].dest"),
        get("firewall.@forwarding[1].src"), get("firewall.@forwarding[1].dest"),
        get("firewall.@forwarding[2].src"), get("firewall.@forwarding[2]"),
        uci({"add", "firewall", "forwarding"}),
        uci({"set", "firewall.cfgID.src=lan"}),
        uci({"set", "firewall.cfgID.dest=sivex"}),
        get("firewall.@zone[0].masq"),
        uci({"set", "firewall.@zone[0].masq=1"}),
        get("firewall.@zone[0].masq_dest"),
        uci({"add_list", "firewall.@zone[0].masq_dest=192.168.1.0/24"}),
        uci({"commit", "firewall"}),
        {"/etc/init.d/firewall", "reload"},
    };
    EXPECT_EQ(normalised(log, store), want);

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

    // Again: nothing staged, nothing committed, the same state written back.
    log.clear();
    r = apply(store, {route("192.168.1.0", 24, true)}, log);
    ASSERT_TRUE(r);
    for (const auto& argv : log) {
        ASSERT_GE(argv.size(), 2u);
        EXPECT_TRUE(argv[1] == "-q" || argv[1] == "changes") << argv[1];
    }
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
        auto state = load_fw_state(store.paths.state_file).state;
        ASSERT_EQ(state.routes.size(), 1u) << c.name;
        EXPECT_EQ(state.routes.begin()->second.zone, c.zone) << c.name;
        if (std::string(c.name).starts_with("no zone")) {
            // zones lan, wan and sivex: they end at index 3, then lan is looked up
            auto end = std::ranges::find(log, get("firewall.@zone[3].name"));
            ASSERT_NE(end, log.end());
            EXPECT_EQ(*(end + 1), get("firewall.@zone[0].name"));
        }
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
    auto state = load_fw_state(store.paths.state_file).state;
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
    EXPECT_FALSE(load_fw_state(store.paths.state_file).state.routes["192.168.1.0/24"].masq_dest);
}

TEST(AdvertisedRoutesUci, WithdrawalUndoesOnlyWhatNoRouteStillNeeds) {
    UciStore store(fixture_with_overlay());
    std::vector<Argv> log;
    // Two routes in lan (one masquerading), one in wan's fallback... all in lan here.
    ASSERT_TRUE(apply(store, {route("192.168.1.0", 24, true), route("192.168.1.0", 25, false)}, log));
    auto state = load_fw_state(store.paths.state_file).state;
    ASSERT_EQ(state.routes.size(), 2u);
    EXPECT_EQ(state.routes["192.168.1.0/25"].zone, "lan");

    // The masquerading route goes: its masq_dest entry and the zone's masq go
    // with it (never masq without masq_dest), the forwardings stay for /25.
    ASSERT_TRUE(apply(store, {route("192.168.1.0", 25, false)}, log));
    std::string shown = store.show();
    EXPECT_EQ(shown.find("@zone[0].masq"), std::string::npos) << shown;
    EXPECT_NE(shown.find("src='sivex'"), std::string::npos) << shown;
    state = load_fw_state(store.paths.state_file).state;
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
