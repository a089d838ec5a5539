// Replacing a file: what each link policy does with what stands at the temporary
// name and the directory, and the mode whatever the umask. (The callers' own tests
// hold their exact cases: configuration, firewall state, hosts file.)
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sivex/core/file.hpp"

namespace sivex {
namespace {

namespace fs = std::filesystem;

class ReplaceFile : public ::testing::Test {
protected:
    // The 077 umask would strip group and other bits from any mode left to it, so a 0644 result
    // shows the mode is set explicitly.
    void SetUp() override {
        char tmpl[] = "/tmp/sivex-file-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        old_umask = ::umask(077);
    }
    void TearDown() override {
        ::umask(old_umask);
        fs::remove_all(dir);
    }
    // A missing file yields an empty string, because the failed stream gives an empty range.
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // lstat reports a link itself rather than its target, and the 07777 mask drops the file-type
    // bits.
    static unsigned mode_of(const fs::path& p) {
        struct stat st{};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    fs::path dir;
    mode_t old_umask = 0;
};

TEST_F(ReplaceFile, EachPolicyWithALinkAtTheTemporaryName) {
    struct Case {
        TempLinks links;
        int error;  // 0: written
    };
    // Refuse must fail with ELOOP and Replace must write, and under both the link's target keeps
    // its content.
    for (const Case c : {Case{TempLinks::Refuse, ELOOP}, Case{TempLinks::Replace, 0}}) {
        // Rebuilding the directory gives each case its own fresh link, not what the previous case
        // left behind.
        fs::remove_all(dir / "d");
        fs::create_directory(dir / "d");
        std::ofstream(dir / "victim") << "precious";
        fs::create_symlink(dir / "victim", dir / "d/.f.tmp");
        auto r = replace_file(dir / "d/f", "new", {.mode = 0644, .temp_name = ".f.tmp", .links = c.links});
        // Success maps to 0, so both cases are checked by one comparison.
        EXPECT_EQ(r ? 0 : r.error().os_error(), c.error);
        EXPECT_EQ(slurp(dir / "victim"), "precious");
        if (c.error) continue;
        EXPECT_EQ(slurp(dir / "d/f"), "new");
        EXPECT_EQ(mode_of(dir / "d/f"), 0644u) << "the mode is set whatever the umask";
        // symlink_status also detects a dangling link, so this confirms nothing is left at the
        // temporary name.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "d/.f.tmp")));
    }
}

// The policies differ on the parent too: Replace rejects a symlinked directory, while Refuse
// follows it into the real one.
TEST_F(ReplaceFile, ReplaceRefusesALinkedDirectoryRefuseFollowsIt) {
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    auto refused = replace_file(dir / "link/f", "x", {.links = TempLinks::Replace});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_error(), ENOTDIR);  // O_DIRECTORY | O_NOFOLLOW on a link
    EXPECT_FALSE(fs::exists(dir / "real/f"));

    ASSERT_TRUE(replace_file(dir / "link/f", "x", {.links = TempLinks::Refuse}));
    EXPECT_EQ(slurp(dir / "real/f"), "x");
    // With no mode given, the file comes out 0600 under the 077 umask.
    EXPECT_EQ(mode_of(dir / "real/f"), 0600u);
    EXPECT_FALSE(fs::exists(dir / "real/f.tmp"));
}

}  // namespace
}  // namespace sivex
