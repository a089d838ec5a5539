// The hosts file: exact bytes, skipped names, no link followed, when dnsmasq is
// signalled, and which failures fail a publish or a clear.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "sivex/wg/dns.hpp"
#include "sivex/wg/fake_runner.hpp"
#include "sivex/wg/run_sync.hpp"

using namespace sivex;
using namespace sivex::wg;
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

namespace {

// Each test gets its own temporary root with a "hosts" directory under it. publish and clear send
// every command to `fake`, so no real killall runs, and hups counts the reload signals that were
// asked for.
class HostsDir : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place and returns nullptr on failure. The ASSERT ends the
    // test before `root` is used. `dir` sits below `root` so a test can delete or replace it (with
    // a symlink loop, or an absent path) while TearDown still removes everything.
    void SetUp() override {
        char tmpl[] = "/tmp/sivex-dns-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        dir = root + "/hosts";
        fs::create_directory(dir);
    }
    // This removes `root` rather than `dir`, because some tests point `dir` at a missing path or
    // replace it with a symlink.
    void TearDown() override { fs::remove_all(root); }

    // `dir` is read when the call is made, so a test that assigns a new `dir` first sends the
    // publish there.
    CmdResult<DnsPublish> publish(std::vector<DnsRecord> records) {
        return run_sync([&](boost::asio::io_context&) { return publish_dns_records(fake, records, dir); });
    }
    CmdResult<DnsPublish> clear() {
        return run_sync([&](boost::asio::io_context&) { return clear_dns_records(fake, dir); });
    }
    // A missing file leaves the stream failed, and the result is then an empty string.
    std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Only the exact argv killall -HUP dnsmasq counts; each match adds the bool as 1.
    std::size_t hups() const {
        std::size_t n = 0;
        for (const auto& a : fake.argvs()) n += a == Argv{"killall", "-HUP", "dnsmasq"};
        return n;
    }

public:  // for the cases of the table tests
    // These are public because the table cases' lambdas take a HostsDir& from outside the class.
    FakeRunner fake;
    std::string root, dir;
};

// parse_ip's result is dereferenced without a check, so every literal must be a valid address.
DnsRecord rec(const char* name, const char* ip) { return DnsRecord{name, *parse_ip(ip)}; }

}  // namespace

// The stock netbird file must disappear, and the records must come out in the given order,
// including peer-a twice. The umask of 077 around the publish shows that 0644 is set explicitly
// rather than inherited. It is put back to 022 afterwards.
TEST_F(HostsDir, PublishWritesLinesInOrderWithMode0644AndSignalsOnce) {
    std::ofstream(dir + "/netbird") << "100.64.9.9 old\n";
    ::umask(077);
    ASSERT_TRUE(publish({rec("peer-a", "100.64.0.7"), rec("peer-b", "fd00::1"), rec("peer-a", "100.64.0.8")}));
    ::umask(022);
    EXPECT_EQ(read(dir + "/sivex"), "100.64.0.7 peer-a\nfd00::1 peer-b\n100.64.0.8 peer-a\n");
    EXPECT_FALSE(fs::exists(dir + "/netbird"));
    struct stat st{};
    ASSERT_EQ(::stat((dir + "/sivex").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(hups(), 1u);
    EXPECT_EQ(fake.calls().back().capture, true) << "killall's own words tell no dnsmasq from a failure";

    // A second publish replaces the whole file rather than appending, and signals again, which
    // makes the count 2.
    ASSERT_TRUE(publish({rec("peer-a", "100.64.0.7")}));
    EXPECT_EQ(read(dir + "/sivex"), "100.64.0.7 peer-a\n");
    EXPECT_EQ(hups(), 2u);
}

// The rejected names are: a newline that would inject a second hosts line, a space, a tab, a
// 64-character label (over DNS's 63), an empty name, an empty label, and an underscore.
TEST_F(HostsDir, NamesThatAreNotHostNamesAreSkipped) {
    ASSERT_TRUE(publish({rec("evil\n1.2.3.4 www.example", "100.64.0.9"), rec("a b", "100.64.0.10"),
                         rec("ok.peer-1.mesh.example", "100.64.0.11"), rec("tab\tname", "100.64.0.12"),
                         rec(std::string(64, 'x').c_str(), "100.64.0.13"), rec("", "100.64.0.14"),
                         rec("a..b", "100.64.0.15"), rec("under_score", "100.64.0.16")}));
    EXPECT_EQ(read(dir + "/sivex"), "100.64.0.11 ok.peer-1.mesh.example\n");
}

// When every record is filtered out, the file is removed rather than left empty. dnsmasq is still
// signalled, once per publish.
TEST_F(HostsDir, OnlyInvalidNamesClearsTheFile) {
    ASSERT_TRUE(publish({rec("peer-a", "100.64.0.7")}));
    ASSERT_TRUE(publish({rec("bad\nname", "100.64.0.7")}));
    EXPECT_FALSE(fs::exists(dir + "/sivex"));
    EXPECT_EQ(hups(), 2u);
}

// Both the target and the temporary name are planted as symlinks to `victim`. symlink_status is
// used because exists() would follow a leftover link.
TEST_F(HostsDir, PlantedLinksAreReplacedNotFollowed) {
    std::string victim = root + "/victim";
    std::ofstream(victim) << "secret\n";
    fs::create_symlink(victim, dir + "/sivex");
    fs::create_symlink(victim, dir + "/.sivex.tmp");
    ASSERT_TRUE(publish({rec("peer-a", "100.64.0.7")}));
    EXPECT_EQ(read(victim), "secret\n");
    EXPECT_FALSE(fs::is_symlink(dir + "/sivex"));
    EXPECT_EQ(read(dir + "/sivex"), "100.64.0.7 peer-a\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/.sivex.tmp")));
}

// A directory at the target path makes the write fail. No signal goes out and no temporary file is
// left behind.
TEST_F(HostsDir, WriteFailureIsReportedAndDnsmasqLeftAlone) {
    fs::create_directory(dir + "/sivex");
    auto r = publish({rec("peer-a", "100.64.0.7")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CommandError::Kind::Spawn);
    EXPECT_EQ(r.error().cmd, "write " + dir + "/sivex");
    EXPECT_EQ(hups(), 0u);
    EXPECT_FALSE(fs::exists(dir + "/.sivex.tmp"));
}

// An empty publish acts as a clear: both files go and one signal is sent.
TEST_F(HostsDir, ClearRemovesBothFilesAndEmptyPublishClears) {
    std::ofstream(dir + "/sivex") << "x\n";
    std::ofstream(dir + "/netbird") << "y\n";
    ASSERT_TRUE(publish({}));
    EXPECT_FALSE(fs::exists(dir + "/sivex"));
    EXPECT_FALSE(fs::exists(dir + "/netbird"));
    EXPECT_EQ(hups(), 1u);
    EXPECT_EQ(clear(), DnsPublish::Reloaded) << "files already gone are what clearing wants";
}

// With `dir` missing, both calls return NoHostsDir. No command runs and the directory is not
// created.
TEST_F(HostsDir, WithoutTheDirectoryNothingIsTouched) {
    dir = root + "/absent";
    EXPECT_EQ(publish({rec("peer-a", "100.64.0.7")}), DnsPublish::NoHostsDir);
    EXPECT_EQ(clear(), DnsPublish::NoHostsDir);
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_FALSE(fs::exists(dir));
}

// Each step that did not happen fails the pass with the step named, and the next good
// pass leaves the published file and one signal that reached dnsmasq.
TEST_F(HostsDir, StepsThatFailFailThePassAndTheNextPassCompletes) {
    struct Case {
        const char* name;
        std::function<void(HostsDir&)> arrange;  // the cue; undone by `heal` before the good pass
        std::function<void(HostsDir&)> heal;
        std::string error;             // start of the error text; empty: no error
        std::optional<DnsPublish> got;  // the outcome when there is no error
        const char* file_after;         // the hosts file after the failing pass (nullptr: absent)
    };
    // signal(r) makes an arrange step that answers the next killall with r. The trailing 1 limits
    // the answer to one call, so the good pass gets the default answer and needs no heal.
    const auto signal = [](RunResult r) {
        return [r](HostsDir& t) { t.fake.on({"killall"}, r, 1); };
    };
    const auto nothing = [](HostsDir&) {};
    // Both "no process" spellings are successes (NoDnsmasq), while a missing, refused or hung
    // killall is an error. In every killall case the file is already written, because writing
    // comes before signalling.
    const Case cases[] = {
        {"no dnsmasq (psmisc)", signal(FakeRunner::exit(1, "dnsmasq: no process found\n")), nothing, "",
         DnsPublish::NoDnsmasq, "100.64.0.7 peer-a\n"},
        {"no dnsmasq (busybox)", signal(FakeRunner::exit(1, "killall: dnsmasq: no process killed\n")), nothing, "",
         DnsPublish::NoDnsmasq, "100.64.0.7 peer-a\n"},
        {"killall missing", signal(FakeRunner::spawn_error(ENOENT)), nothing,
         "io error running `killall`: No such file or directory", std::nullopt, "100.64.0.7 peer-a\n"},
        // psmisc ends with "no process found" also when the one it found refused the signal.
        {"killall refused", signal(FakeRunner::exit(1, "dnsmasq(1234): Operation not permitted\n"
                                                       "dnsmasq: no process found\n")),
         nothing,
         "command `killall -HUP dnsmasq` failed (status exit status: 1): dnsmasq(1234): Operation not permitted",
         std::nullopt, "100.64.0.7 peer-a\n"},
        {"killall hung", signal(FakeRunner::timed_out(std::chrono::seconds(30))), nothing,
         "command `killall -HUP dnsmasq` failed", std::nullopt, "100.64.0.7 peer-a\n"},
        {"hosts dir not readable",
         [](HostsDir& t) {
             // `dir` becomes a symlink to itself, so the stat of the hosts directory fails and
             // nothing is written.
             fs::remove(t.dir);
             fs::create_directory_symlink(t.dir, t.dir);  // ELOOP: there is something there
         },
         [](HostsDir& t) {
             // This puts a real empty directory back, so the good pass and read() work.
             fs::remove(t.dir);
             fs::create_directory(t.dir);
         },
         "io error running `stat ", std::nullopt, nullptr},
        {"stock file not removable", [](HostsDir& t) { fs::create_directories(t.dir + "/netbird/x"); },
         [](HostsDir& t) { fs::remove_all(t.dir + "/netbird"); }, "io error running `remove ", std::nullopt, nullptr},
    };
    // Each case starts from a fresh directory and a fresh FakeRunner, so cues and call logs from
    // earlier cases do not leak in.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directory(dir);
        fake = FakeRunner();
        c.arrange(*this);
        auto r = publish({rec("peer-a", "100.64.0.7")});
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(*r, *c.got);
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
        }
        // Healing comes before the file check, so the read goes through a real directory.
        c.heal(*this);
        if (c.file_after) EXPECT_EQ(read(dir + "/sivex"), c.file_after);
        else EXPECT_FALSE(fs::exists(dir + "/sivex"));

        ASSERT_EQ(publish({rec("peer-a", "100.64.0.7")}), DnsPublish::Reloaded);
        EXPECT_EQ(read(dir + "/sivex"), "100.64.0.7 peer-a\n");
        EXPECT_FALSE(fs::exists(dir + "/netbird"));
    }
}

// A clear that could not remove the file, or could not tell dnsmasq, says so: `down`
// names what is left from it.
TEST_F(HostsDir, ClearThatDidNotHappenFails) {
    // A non-empty directory at the hosts file makes its removal fail, and no signal is sent. It is
    // then deleted so the second half starts clean.
    fs::create_directories(dir + "/sivex/x");
    auto r = clear();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("io error running `remove " + dir + "/sivex`")) << r.error().text();
    EXPECT_EQ(hups(), 0u);
    fs::remove_all(dir + "/sivex");

    // killall fails to start once, so the clear names "killall". The next clear, with the cue used
    // up, succeeds.
    fake.on({"killall"}, FakeRunner::spawn_error(ENOENT), 1);
    r = clear();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().cmd, "killall");
    EXPECT_EQ(clear(), DnsPublish::Reloaded);
}
