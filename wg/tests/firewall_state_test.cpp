// The route-firewall state file: its exact text, strict reading, and that a
// bad or interrupted file never makes sivex forget what it owns.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "firewall_test_util.hpp"
#include "sivex/wg/firewall_routes.hpp"
#include "sivex/wg/firewall_state.hpp"

using namespace sivex;
using namespace sivex::wg;
using namespace sivex::wg::test;

TEST(FwStateFile, TextRoundTrip) {
    FwState s;
    s.routes["10.1.0.0/24"] = RouteFw{"lan", true};
    s.routes["10.0.0.0/8"] = RouteFw{"guest", false};
    s.zones["lan"] = ZoneFw{true, false, true};
    auto text = format_fw_state(s);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n  \"routes\": {\n    \"10.0.0.0/8\": {\n      \"zone\": \"guest\",\n      \"masq_dest\": false\n"
              "    },\n    \"10.1.0.0/24\": {\n      \"zone\": \"lan\",\n      \"masq_dest\": true\n    }\n  },\n"
              "  \"zones\": {\n    \"lan\": {\n      \"fwd_in\": true,\n      \"fwd_out\": false,\n"
              "      \"masq\": true\n    }\n  }\n}");
    EXPECT_EQ(parse_fw_state(*text), s);
    EXPECT_EQ(*format_fw_state(FwState{}), "{\n  \"routes\": {},\n  \"zones\": {}\n}");
}

TEST(FwStateFile, ReadingRules) {
    struct Case {
        const char* text;
        bool ok;
        FwState want;
    };
    FwState one;
    one.routes["10.1.0.0/24"] = RouteFw{"lan", false};
    one.zones["lan"] = ZoneFw{false, true, false};
    const Case cases[] = {
        // flags default to false, unknown keys are ignored, members in any order
        {R"({"zones":{"lan":{"fwd_out":true,"x":1}},"extra":[],"routes":{"10.1.0.0/24":{"zone":"lan"}}})", true, one},
        // a repeated map key keeps the later value
        {R"({"routes":{"10.1.0.0/24":{"zone":"wan"},"10.1.0.0/24":{"zone":"lan"}},"zones":{"lan":[false,true]}})",
         true, one},
        {R"({"routes":{}})", false, {}},                                            // zones missing
        {R"({"routes":{"10.1.0.0/24":{"masq_dest":true}},"zones":{}})", false, {}},  // zone missing
        {R"({"routes":{},"zones":{"lan":{"masq":true,"masq":false}}})", false, {}},  // repeated member
        {"", false, {}},
    };
    for (const Case& c : cases) {
        auto r = parse_fw_state(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (r && c.ok) {
            EXPECT_EQ(*r, c.want) << c.text;
        }
    }
}

TEST(FwStateFile, CorruptFilesAreKeptAsideNeverOverwritten) {
    UciStore dir;
    const std::string path = dir.paths.state_file;
    EXPECT_EQ(load_fw_state(path)->source, FwStateSource::Missing);

    // Only `routes`: treated as empty, and kept for a human to look at; a second
    // corrupt file does not take the first one's place.
    const std::string first = R"({"routes":{"10.1.0.0/24":{"zone":"lan","masq_dest":true}}})";
    const std::string second = R"({"routes":{"10.2.0.0/24":{"zone":"lan"}},"zones":)";
    for (const std::string& text : {first, second}) {
        write_text(path, text);
        auto loaded = load_fw_state(path);
        ASSERT_TRUE(loaded) << loaded.error().chain_text();
        EXPECT_EQ(loaded->source, FwStateSource::SetAside);
        EXPECT_TRUE(loaded->state.empty());
        EXPECT_FALSE(fs::exists(path));
    }
    EXPECT_EQ(read_text(path + ".corrupt"), first);
    EXPECT_EQ(read_text(path + ".corrupt.1"), second);
}

// Opens descriptors until the limit is reached and gives them back on destruction.
class DescriptorsExhausted {
public:
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit low = saved_;
        low.rlim_cur = 64;
        ::setrlimit(RLIMIT_NOFILE, &low);
        while (held_.size() < 64) {
            int fd = ::dup(0);
            if (fd < 0) break;
            held_.push_back(fd);
        }
    }
    ~DescriptorsExhausted() {
        for (int fd : held_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

TEST(FwStateFile, ReadErrorFailsAndLeavesTheFile) {
    struct Case {
        const char* name;
        bool exhaust_descriptors;  // else the path is a directory
        int os_error;
    };
    const Case cases[] = {{"descriptors exhausted", true, EMFILE}, {"a directory", false, EISDIR}};
    const std::string good = "{\n  \"routes\": {\n    \"10.1.0.0/24\": {\n      \"zone\": \"\",\n"
                             "      \"masq_dest\": false\n    }\n  },\n  \"zones\": {}\n}";
    for (const Case& c : cases) {
        UciStore dir;
        const std::string path = dir.paths.state_file;
        if (c.exhaust_descriptors) write_text(path, good);
        else fs::create_directories(path);
        std::optional<Result<LoadedFwState>> loaded;
        {
            std::optional<DescriptorsExhausted> exhausted;
            if (c.exhaust_descriptors) exhausted.emplace();
            loaded = load_fw_state(path);
        }
        ASSERT_FALSE(*loaded) << c.name;
        EXPECT_NE(loaded->error().chain_text().find("(os error " + std::to_string(c.os_error) + ")"), std::string::npos)
            << c.name << ": " << loaded->error().chain_text();
        EXPECT_FALSE(fs::exists(path + ".corrupt")) << c.name;
        if (c.exhaust_descriptors) {
            EXPECT_EQ(read_text(path), good) << c.name;
            ASSERT_TRUE(load_fw_state(path)) << c.name;
            EXPECT_EQ(load_fw_state(path)->state.routes.size(), 1u) << c.name;
        } else {
            EXPECT_TRUE(fs::is_directory(path)) << c.name;
        }
    }
}

TEST(FwStateFile, UnreadableStateFailsThePassBeforeAnyCommand) {
    // A record read as "nothing" once made a later withdrawal run no delete at all.
    const std::string recorded = "{\n  \"routes\": {\n    \"10.1.0.0/24\": {\n      \"zone\": \"\",\n"
                                 "      \"masq_dest\": false\n    }\n  },\n  \"zones\": {}\n}";
    for (bool exhaust : {true, false}) {
        UciStore dir;
        ::setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);  // iptables mode
        if (exhaust) write_text(dir.paths.state_file, recorded);
        else fs::create_directories(dir.paths.state_file);
        FakeRunner fake;
        fake.on({"iptables", "-w", "-D"}, FakeRunner::exit(1));  // each rule deleted at once: absent after
        std::vector<AdvertisedRoute> none;
        std::optional<CmdResult<void>> r;
        {
            std::optional<DescriptorsExhausted> exhausted;
            if (exhaust) exhausted.emplace();
            r = run_sync([&](asio::io_context&) { return apply_advertised_routes(fake, "wt0", none, dir.paths); });
        }
        ASSERT_FALSE(*r) << exhaust;
        EXPECT_EQ((*r).error().cmd, "read " + dir.paths.state_file);
        EXPECT_TRUE(fake.calls().empty());
        EXPECT_FALSE(fs::exists(dir.paths.state_file + ".corrupt"));
        if (!exhaust) continue;
        // The next pass reads the record and withdraws the route.
        EXPECT_EQ(read_text(dir.paths.state_file), recorded);
        r = run_sync([&](asio::io_context&) { return apply_advertised_routes(fake, "wt0", none, dir.paths); });
        ASSERT_TRUE(*r) << (*r).error().text();
        EXPECT_EQ(fake.argvs(), (std::vector<std::vector<std::string>>{
                                    {"iptables", "-w", "-D", "FORWARD", "-i", "wt0", "-d", "10.1.0.0/24", "-j", "ACCEPT"},
                                    {"iptables", "-w", "-D", "FORWARD", "-o", "wt0", "-s", "10.1.0.0/24", "-j", "ACCEPT"}}));
        EXPECT_EQ(read_text(dir.paths.state_file), "{\n  \"routes\": {},\n  \"zones\": {}\n}");
    }
}

TEST(FwStateFile, SavedThroughATemporaryFile) {
    UciStore dir;
    const std::string path = dir.paths.state_file;
    FwState s;
    s.routes["10.1.0.0/24"] = RouteFw{"lan", true};
    ASSERT_TRUE(save_fw_state(path, s));  // creates the directory too
    EXPECT_EQ(load_fw_state(path)->state, s);
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    // A directory where the temporary file must go: the write fails, is
    // reported, and the old state is untouched.
    fs::create_directory(path + ".tmp");
    FwState other;
    auto r = save_fw_state(path, other);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_error(), EISDIR);
    EXPECT_EQ(load_fw_state(path)->state, s);
}
