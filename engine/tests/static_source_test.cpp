// StaticSource on real files: a fresh read per call, Io and Parse errors with
// their texts, and an abandoned call that leaves the next one unaffected.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "fakes.hpp"
#include "sivex/engine/static_source.hpp"
#include "util.hpp"

namespace sivex::engine {
namespace {

using namespace asio::experimental::awaitable_operators;

// A fresh name per fixture (and nothing left over from an earlier run that died).
struct TempFile {
    std::string path = ::testing::TempDir() + "sivex-static-source-" + std::to_string(::getpid()) + "-" +
                       key_to_base64(test::random_name_key()).substr(0, 8) + ".json";
    TempFile() {
        for (char& c : path)
            if (c == '/' && &c > path.data() + ::testing::TempDir().size()) c = '_';
        std::remove(path.c_str());
    }
    ~TempFile() { std::remove(path.c_str()); }
    void write(const std::string& text) const { std::ofstream(path, std::ios::trunc) << text; }
};

SourceResult fetch(StaticSource& source) {
    return test::run_sync([&](auto&) { return source.next_map(); });
}

TEST(StaticSource, EachCallReadsTheFileAfresh) {
    TempFile file;
    StaticSource source(file.path);

    auto missing = fetch(source);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), SourceError::Kind::Io);
    EXPECT_EQ(missing.error().text(), "io: No such file or directory (os error 2)");
    ASSERT_TRUE(missing.error().error().cause());

    file.write(R"({"peers": []})");
    auto empty = fetch(source);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->peers.empty());

    file.write(R"({"local_address": ["100.64.0.1", 16], "peers": []})");
    auto changed = fetch(source);
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->local_address, test::net("100.64.0.1/16"));

    file.write(R"({"peers": [)");
    auto bad = fetch(source);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), SourceError::Kind::Parse);
    EXPECT_TRUE(bad.error().text().starts_with("parse: EOF while parsing")) << bad.error().text();

    StaticSource dir(::testing::TempDir());
    auto is_dir = fetch(dir);
    ASSERT_FALSE(is_dir);
    EXPECT_EQ(is_dir.error().text(), "io: Is a directory (os error 21)");
}

TEST(StaticSource, AnAbandonedCallLeavesTheNextOneIntact) {
    TempFile file;
    // Large enough that reading it takes far longer than an expired timer.
    file.write(R"({"peers": [], "padding": ")" + std::string(8 << 20, 'x') + "\"}");
    StaticSource source(file.path);
    // The race is lost at once, before the background read can report back (a
    // machine too busy to show that gets a few more tries).
    int raced = -1;
    for (int attempt = 0; attempt < 5 && raced != 0; ++attempt) {
        raced = test::run_sync([&](auto&) -> asio::awaitable<int> {
            asio::steady_timer now(co_await asio::this_coro::executor, std::chrono::milliseconds(0));
            auto r = co_await (now.async_wait(asio::use_awaitable) || source.next_map());
            co_return static_cast<int>(r.index());
        });
    }
    EXPECT_EQ(raced, 0);
    // The next call reads for itself: it sees what the file holds now.
    file.write(R"({"local_address": ["100.64.0.9", 16], "peers": []})");
    auto next = fetch(source);
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(next->local_address, test::net("100.64.0.9/16"));
}

}  // namespace
}  // namespace sivex::engine
