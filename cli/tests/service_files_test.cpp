// The installer's file write (links replaced, exact modes, the three error
// texts) and the SIVEX_BIN line of the unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "service.hpp"

namespace sivex::cli::service {
namespace {

namespace fs = std::filesystem;

// Each test gets its own mkdtemp directory, removed in TearDown. umask 077 ensures an expected
// 0755 or 0644 can only come from the writer setting the mode itself, not from the default
// creation mode.
class WriteFile : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
        char tmpl[] = "/tmp/sivex-service-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        old_umask_ = ::umask(077);  // the mode must not depend on it
    }
    void TearDown() override {
        ::umask(old_umask_);
        fs::remove_all(dir_);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // lstat reports a link itself rather than its target. The mask keeps the permission and
    // special bits.
    static unsigned mode_of(const fs::path& p) {
        struct stat st;
        EXPECT_EQ(::lstat(p.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    // Sorted so that comparisons do not depend on the order the directory lists its entries.
    std::vector<std::string> entries(const fs::path& d) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(d)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir_;
    mode_t old_umask_ = 0;
};

// Missing parents a/b are created, and afterwards only the target is in its directory, so no
// temporary file remains.
TEST_F(WriteFile, CreatesDirectoriesAndSetsTheExactMode) {
    const fs::path target = dir_ / "a/b/sivex-start";
    ASSERT_TRUE(write_file_with_mode(target, "#!/bin/sh\n", 0755));
    EXPECT_EQ(read(target), "#!/bin/sh\n");
    EXPECT_EQ(mode_of(target), 0755u);
    EXPECT_EQ(entries(dir_ / "a/b"), std::vector<std::string>{"sivex-start"});
}

// The old text is longer than the new one, so a leftover tail would show if the file were
// overwritten rather than replaced. The mode also moves from 0600 to 0644.
TEST_F(WriteFile, ReplacesAFileAndItsMode) {
    const fs::path target = dir_ / "sivex.service";
    std::ofstream(target) << "old, longer than the new text\n";
    ::chmod(target.c_str(), 0600);
    ASSERT_TRUE(write_file_with_mode(target, "new\n", 0644));
    EXPECT_EQ(read(target), "new\n");
    EXPECT_EQ(mode_of(target), 0644u);
}

// A symlink at the target path becomes a regular file, and the file it pointed to keeps its text
// and its 0600 mode.
TEST_F(WriteFile, ReplacesALinkAndLeavesItsTarget) {
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "victim\n";
    ::chmod(victim.c_str(), 0600);
    const fs::path target = dir_ / "sivex.service";
    fs::create_symlink(victim, target);
    ASSERT_TRUE(write_file_with_mode(target, "unit\n", 0644));
    EXPECT_FALSE(fs::is_symlink(target));
    EXPECT_EQ(read(target), "unit\n");
    EXPECT_EQ(read(victim), "victim\n");
    EXPECT_EQ(mode_of(victim), 0600u);
}

// The first case fails creating a directory because a parent is a regular file (ENOTDIR, 20 on
// Linux). The second fails writing because the target is a directory (EISDIR, 21). Each message
// names the failing path, and the cause keeps the OS error text with its number.
TEST_F(WriteFile, FailuresNameThePathAndKeepTheOsError) {
    std::ofstream(dir_ / "file") << "x";
    fs::create_directory(dir_ / "taken");
    struct Case {
        fs::path target;
        std::string message;
        std::string cause;
    } cases[] = {
        {dir_ / "file/sub/x", "dizin olusturulamadi: " + (dir_ / "file/sub").string(), "Not a directory (os error 20)"},
        {dir_ / "taken", "yazilamadi: " + (dir_ / "taken").string(), "Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto r = write_file_with_mode(c.target, "x", 0644);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        ASSERT_NE(r.error().cause(), nullptr);
        EXPECT_EQ(r.error().cause()->message(), c.cause);
    }
    // No temporary file is left behind.
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"file", "taken"}));
}

TEST(UnitText, ProgramPathLine) {
    const std::string plain(kUnitText);
    auto with = [&](std::string line) {
        std::string u = plain;
        // 10 is the length of "[Service]\n", so the Environment line goes directly after the
        // section header.
        u.replace(u.find("[Service]\n"), 10, "[Service]\n" + line + "\n");
        return u;
    };
    struct Case {
        std::string program;
        std::string unit;
    } cases[] = {
        {"/usr/bin/sivex", plain},
        {"/usr/bin//sivex", plain},  // the same path, component by component
        {"/usr/local/bin/sivex", with(R"(Environment="SIVEX_BIN=/usr/local/bin/sivex")")},
        {"/opt/my dir/50%n \"q\" $HOME\\x/sivex",
         with(R"(Environment="SIVEX_BIN=/opt/my dir/50%%n \"q\" $HOME\\x/sivex")")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto u = unit_text_for(c.program);
        ASSERT_TRUE(u);
        EXPECT_EQ(*u, c.unit);
    }
    // A newline, a tab or a byte that is not UTF-8 in the program path makes unit_text_for return
    // an error instead of a unit.
    for (std::string bad : std::vector<std::string>{"/opt/new\nline/sivex", "/opt/tab\t/sivex", "/opt/\xff/sivex"}) {
        auto u = unit_text_for(bad);
        ASSERT_FALSE(u);
        EXPECT_TRUE(u.error().message().starts_with("kendi yolu birim dosyasina yazilamaz")) << u.error().message();
    }
}

}  // namespace
}  // namespace sivex::cli::service
