// The hosts file: exact bytes, skipped names, no link followed, and when dnsmasq is signalled.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sivex/wg/dns.hpp"
#include "sivex/wg/fake_runner.hpp"
#include "sivex/wg/run_sync.hpp"

using namespace sivex;
using namespace sivex::wg;
namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

namespace {

class HostsDir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sivex-dns-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        root = tmpl;
        dir = root + "/hosts";
        fs::create_directory(dir);
    }
    void TearDown() override { fs::remove_all(root); }

    CmdResult<void> publish(std::vector<DnsRecord> records) {
        return run_sync([&](boost::asio::io_context&) { return publish_dns_records(fake, records, dir); });
    }
    CmdResult<void> clear() {
        return run_sync([&](boost::asio::io_context&) { return clear_dns_records(fake, dir); });
    }
    std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    std::size_t hups() const {
        std::size_t n = 0;
        for (const auto& a : fake.argvs()) n += a == Argv{"killall", "-HUP", "dnsmasq"};
        return n;
    }

    FakeRunner fake;
    std::string root, dir;
};

DnsRecord rec(const char* name, const char* ip) { return DnsRecord{name, *parse_ip(ip)}; }

}  // namespace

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
    EXPECT_EQ(fake.calls().back().capture, false) << "the signal is a status-only run";

    ASSERT_TRUE(publish({rec("peer-a", "100.64.0.7")}));
    EXPECT_EQ(read(dir + "/sivex"), "100.64.0.7 peer-a\n");
    EXPECT_EQ(hups(), 2u);
}

TEST_F(HostsDir, NamesThatAreNotHostNamesAreSkipped) {
    ASSERT_TRUE(publish({rec("evil\n1.2.3.4 www.example", "100.64.0.9"), rec("a b", "100.64.0.10"),
                         rec("ok.peer-1.mesh.example", "100.64.0.11"), rec("tab\tname", "100.64.0.12"),
                         rec(std::string(64, 'x').c_str(), "100.64.0.13"), rec("", "100.64.0.14"),
                         rec("a..b", "100.64.0.15"), rec("under_score", "100.64.0.16")}));
    EXPECT_EQ(read(dir + "/sivex"), "100.64.0.11 ok.peer-1.mesh.example\n");
}

TEST_F(HostsDir, OnlyInvalidNamesClearsTheFile) {
    ASSERT_TRUE(publish({rec("peer-a", "100.64.0.7")}));
    ASSERT_TRUE(publish({rec("bad\nname", "100.64.0.7")}));
    EXPECT_FALSE(fs::exists(dir + "/sivex"));
    EXPECT_EQ(hups(), 2u);
}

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

TEST_F(HostsDir, WriteFailureIsReportedAndDnsmasqLeftAlone) {
    fs::create_directory(dir + "/sivex");
    auto r = publish({rec("peer-a", "100.64.0.7")});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, CommandError::Kind::Spawn);
    EXPECT_EQ(r.error().cmd, "write " + dir + "/sivex");
    EXPECT_EQ(hups(), 0u);
    EXPECT_FALSE(fs::exists(dir + "/.sivex.tmp"));
}

TEST_F(HostsDir, ClearRemovesBothFilesAndEmptyPublishClears) {
    std::ofstream(dir + "/sivex") << "x\n";
    std::ofstream(dir + "/netbird") << "y\n";
    ASSERT_TRUE(publish({}));
    EXPECT_FALSE(fs::exists(dir + "/sivex"));
    EXPECT_FALSE(fs::exists(dir + "/netbird"));
    EXPECT_EQ(hups(), 1u);
    fake.on({"killall"}, FakeRunner::spawn_error(ENOENT));
    EXPECT_TRUE(clear()) << "clearing never fails";
}

TEST_F(HostsDir, WithoutTheDirectoryNothingIsTouched) {
    dir = root + "/absent";
    EXPECT_TRUE(publish({rec("peer-a", "100.64.0.7")}));
    EXPECT_TRUE(clear());
    EXPECT_TRUE(fake.calls().empty());
    EXPECT_FALSE(fs::exists(dir));
}
