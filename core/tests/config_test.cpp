// The configuration file: its format, the 0600 durable save, the import of the
// stock client's files (at injected paths) and the operations built on them.
#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sivex/core/config.hpp"
#include "sivex/core/log.hpp"

using namespace sivex;
namespace fs = std::filesystem;

namespace {

// Two different 44-character base64 keys, so a loaded config shows which source its key came from;
// the reading rules cut the last character off kKey to get a padding error.
const std::string kKey = "YAnz+B4NZHcW0a9uIbnBWTYLtiF+E+2Te3YFkSZUxk8=";
const std::string kKey2 = "cG9zdGNhcmQgZnJvbSB0aGUgY29uZmlnIHRlc3QhISE=";

// Each test gets its own temporary directory, with the import's default, own-or-stock and two
// stock paths all inside it, so no test reads or writes the machine's real files.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/sivex-config-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        old_umask = ::umask(022);  // the usual umask: the saved file must still be 0600
        import.default_path = dir / "etc/sivex/config.json";
        import.own_or_stock = dir / "etc/netbird/config.json";
        import.stock = {dir / "var/lib/netbird/default.json", dir / "etc/netbird/default.json"};
        // Installs the log at info so the WARN lines later tests look for reach the captured
        // stdout.
        log::install(log::Filter::parse_or_info("info"));
    }
    void TearDown() override {
        ::umask(old_umask);
        // Restores the umask SetUp replaced and removes everything the test made.
        fs::remove_all(dir);
    }

    // chmod after writing sets the exact mode, which the umask does not trim, so a file can be
    // made world-readable on purpose.
    static void write(const fs::path& p, std::string_view text, mode_t mode = 0644) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
        ::chmod(p.c_str(), mode);
    }
    // The file's bytes exactly, with no line-end conversion, for comparisons with rendered text.
    static std::string slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Permission bits only, setuid, setgid and sticky included, so 0600 compares exactly.
    static unsigned mode_of(const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    // Only the two fields a file must have; every other field takes its default on load.
    static std::string minimal(std::string_view url = "https://m.example:443") {
        return "{\"management_url\": \"" + std::string(url) + "\", \"private_key\": \"" + kKey + "\"}";
    }

    fs::path dir;
    mode_t old_umask = 0;
    // The import's paths, pointed into dir by SetUp and changed by some tests before loading.
    ImportPaths import;
};

// A load fills the defaults (wt0, port 51820, no optional values); the save writes them out too,
// so four keys, two-space indent, no line end after the brace, and absent optional fields left
// out.
TEST_F(ConfigTest, MinimalFileTakesDefaultsAndSavesFourKeys) {
    write(dir / "c.json", minimal());
    auto c = load_config(dir / "c.json", import);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->management_url, "https://m.example:443");
    EXPECT_EQ(key_to_base64(c->private_key), kKey);
    EXPECT_EQ(c->wg_iface, "wt0");
    EXPECT_EQ(c->wg_port, 51820);
    EXPECT_FALSE(c->setup_key || c->sso_refresh_token || c->ice);

    ASSERT_TRUE(save_config(*c, dir / "c.json").has_value());
    EXPECT_EQ(slurp(dir / "c.json"), "{\n"
                                     "  \"management_url\": \"https://m.example:443\",\n"
                                     "  \"private_key\": \"" +
                                         kKey +
                                         "\",\n"
                                         "  \"wg_iface\": \"wt0\",\n"
                                         "  \"wg_port\": 51820\n"
                                         "}");
}

TEST_F(ConfigTest, EveryFieldInOrderWithEscaping) {
    Config c;
    c.management_url = "http://m/\"q\"\\";
    c.private_key = *key_from_base64(kKey);
    c.wg_iface = "wg\x01";
    c.wg_port = 0;
    c.setup_key = "S\xc3\xa9";
    c.sso_refresh_token = "t\n";
    c.ice = false;
    auto text = render_config(c);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "{\n"
                     "  \"management_url\": \"http://m/\\\"q\\\"\\\\\",\n"
                     "  \"private_key\": \"" +
                         kKey +
                         "\",\n"
                         "  \"wg_iface\": \"wg\\u0001\",\n"
                         "  \"wg_port\": 0,\n"
                         "  \"setup_key\": \"S\xc3\xa9\",\n"
                         "  \"sso_refresh_token\": \"t\\n\",\n"
                         "  \"ice\": false\n"
                         "}");
    auto back = parse_config(*text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c);
}

// Each case is a text and the start of the error it must give, or empty when it loads. Objects
// ignore unknown keys and take null for the three optional fields but not for wg_iface or wg_port;
// the array form is positional with at most seven elements and at least the two required ones.
TEST_F(ConfigTest, ReadingRules) {
    struct Case {
        std::string text;
        std::string error;  // empty: loads
    };
    const std::string key = "\"private_key\": \"" + kKey + "\"";
    const Case cases[] = {
        {"{\"management_url\": \"u\", " + key + ", \"setup_key\": null, \"sso_refresh_token\": null, \"ice\": null}",
         ""},
        {"{\"management_url\": \"u\", " + key + ", \"comment\": \"kept for people\"}", ""},
        {"[\"u\", \"" + kKey + "\"]", ""},
        {"[\"u\", \"" + kKey + "\", \"wt9\", 1, null, \"t\", true]", ""},
        {"{\"management_url\": \"u\", " + key + ", \"wg_iface\": null}", "invalid type: null, expected a string"},
        {"{\"management_url\": \"u\", " + key + ", \"wg_port\": null}", "invalid type: null, expected u16"},
        {"{\"management_url\": \"u\", " + key + ", \"wg_port\": 1, \"wg_port\": 2}", "duplicate field `wg_port`"},
        {"{\"management_url\": \"u\", \"private_key\": \"" + kKey.substr(0, 43) + "\"}",
         "invalid key: base64: Invalid padding"},
        {"{\"management_url\": \"u\", " + key + ", \"wg_port\": 70000}",
         "invalid value: integer `70000`, expected u16"},
        {"{\"management_url\": \"u\", " + key + ", \"ice\": \"yes\"}",
         "invalid type: string \"yes\", expected a boolean"},
        {"{" + key + "}", "missing field `management_url`"},
        {"{\"management_url\": \"u\"}", "missing field `private_key`"},
        {"[\"u\"]", "invalid length 1, expected struct Config with 7 elements"},
        {"[\"u\", \"" + kKey + "\", \"wt0\", 1, null, null, null, 8]", "trailing characters"},
        {"\"u\"", "invalid type: string \"u\", expected struct Config"},
        {"{\"management_url\": \"u\", " + key + "} {}", "trailing characters"},
        {"{\"management_url\": \"u\", " + key, "EOF while parsing an object"},
    };
    for (const auto& c : cases) {
        auto r = parse_config(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
            continue;
        }
        ASSERT_FALSE(r.has_value()) << c.text;
        // Every failure is of the JSON kind, worded as the reader's own message behind
        // "serialization error: " and followed by a position, with the reader's error kept as the
        // cause.
        const Error& e = r.error();
        EXPECT_EQ(e.kind(), kJsonErrorKind);
        EXPECT_TRUE(e.message().starts_with("serialization error: " + c.error + " at line ")) << e.message();
        ASSERT_NE(e.cause(), nullptr);  // the reader's error is also the cause
        EXPECT_EQ("serialization error: " + e.cause()->message(), e.message());
    }
}

// Three of seven elements: the rest take the same defaults as missing object keys.
TEST_F(ConfigTest, ArrayFormTakesDefaultsForLeftOutFields) {
    auto c = parse_config("[\"u\", \"" + kKey + "\", \"wt9\"]");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->wg_iface, "wt9");
    EXPECT_EQ(c->wg_port, 51820);
}

// Read failures carry the OS text and number, and only a missing file counts as not found. A
// directory gives EISDIR, and a non-UTF-8 byte is also an io error, not a JSON one.
TEST_F(ConfigTest, UnreadableFilesAreIoErrors) {
    auto missing = load_config(dir / "none.json", import);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "io error: No such file or directory (os error 2)");
    EXPECT_TRUE(is_not_found(missing.error()));
    ASSERT_NE(missing.error().cause(), nullptr);
    EXPECT_EQ(missing.error().cause()->message(), "No such file or directory (os error 2)");

    fs::create_directories(dir / "adir");
    auto isdir = load_config(dir / "adir", import);
    ASSERT_FALSE(isdir.has_value());
    EXPECT_EQ(isdir.error().message(), "io error: Is a directory (os error 21)");
    EXPECT_FALSE(is_not_found(isdir.error()));

    write(dir / "latin1.json", "{\"management_url\": \"caf\xe9\"}");
    auto latin1 = load_config(dir / "latin1.json", import);
    ASSERT_FALSE(latin1.has_value());
    EXPECT_EQ(latin1.error().message(), "io error: stream did not contain valid UTF-8");
    EXPECT_EQ(latin1.error().kind(), kIoErrorKind);
}

// The file holds the private key, setup key and refresh token: it is created
// owner-only and never written through a link.
TEST_F(ConfigTest, SaveCreatesDirectoriesAndAnOwnerOnlyFile) {
    // Missing parent directories are made with the default mode less the umask, the file itself
    // 0600, and the temporary beside it is gone afterwards.
    Config c = new_config("https://m");
    fs::path p = dir / "new/sub/config.json";
    ASSERT_TRUE(save_config(c, p).has_value());
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(mode_of(dir / "new/sub"), 0755u);  // directories: default mode less the umask
    EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
    EXPECT_EQ(slurp(p).back(), '}');  // no line end after the closing brace

    // Over an existing world-readable file and a stale temporary file (also 0644).
    write(p, "old", 0644);
    // A stale temporary longer than the new text: the saved file must parse exactly, so none of
    // the old tail may survive, and the mode becomes 0600 though both files were 0644.
    write(p.string() + ".tmp", "left over from a failed save, longer than the new text will be ........", 0644);
    c.setup_key = "S";
    ASSERT_TRUE(save_config(c, p).has_value());
    EXPECT_EQ(mode_of(p), 0600u);
    EXPECT_EQ(*parse_config(slurp(p)), c);
    EXPECT_FALSE(fs::exists(p.string() + ".tmp"));
}

// A link at the temporary path: the save fails with ELOOP, writes nothing through it and creates
// no config.
TEST_F(ConfigTest, SaveRefusesALinkAtTheTemporaryPath) {
    write(dir / "victim", "precious", 0644);
    fs::create_symlink(dir / "victim", dir / "c.json.tmp");
    auto r = save_config(new_config("u"), dir / "c.json");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), fmt::format("io error: Too many levels of symbolic links (os error {})", ELOOP));
    EXPECT_EQ(slurp(dir / "victim"), "precious");
    EXPECT_FALSE(fs::exists(dir / "c.json"));
}

// A parent that is a regular file: whatever the OS error, it comes back as the io kind.
TEST_F(ConfigTest, SaveFailuresAreIoErrors) {
    write(dir / "file", "x");
    auto r = save_config(new_config("u"), dir / "file/c.json");  // parent is a regular file
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), kIoErrorKind);
    EXPECT_TRUE(r.error().message().starts_with("io error: ")) << r.error().message();
}

// Two new configs get different keys; the key pair holds the stored private key and the public key
// derived from it.
TEST_F(ConfigTest, NewConfigAndItsKeyPair) {
    Config a = new_config("https://m"), b = new_config("https://m");
    EXPECT_EQ(a.wg_iface, "wt0");
    EXPECT_EQ(a.wg_port, 51820);
    EXPECT_FALSE(a.setup_key || a.sso_refresh_token || a.ice);
    EXPECT_NE(a.private_key, b.private_key);
    EXPECT_EQ(config_keypair(a).public_key, derive_public_key(a.private_key));
    EXPECT_EQ(config_keypair(a).private_key, a.private_key);
}

// A new URL is saved and the private key kept, and a new port alone is saved too. When both equal
// what is stored nothing is written, which the unchanged compact text shows.
TEST_F(ConfigTest, LoadOrInitReplacesAChangedUrlOrPortAndKeepsTheKey) {
    fs::path p = dir / "c.json";
    write(p, minimal("https://old"));
    auto c = load_or_init_config(p, "https://new", std::nullopt, import);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->management_url, "https://new");
    auto stored = load_config(p, import);
    EXPECT_EQ(stored->management_url, "https://new");
    EXPECT_EQ(key_to_base64(stored->private_key), kKey);

    c = load_or_init_config(p, std::nullopt, 4000, import);
    EXPECT_EQ(load_config(p, import)->wg_port, 4000);

    // Same URL and port: nothing is written (the compact text stays as it was).
    write(p, minimal("https://same"));
    ASSERT_TRUE(load_or_init_config(p, "https://same", 51820, import).has_value());
    EXPECT_EQ(slurp(p), minimal("https://same"));
}

// Without a file and without a URL the load fails with its own message and no cause, and creates
// nothing; with a URL it creates a 0600 file holding the returned config.
TEST_F(ConfigTest, LoadOrInitCreatesOnlyWithAUrl) {
    fs::path p = dir / "fresh/c.json";
    auto none = load_or_init_config(p, std::nullopt, std::nullopt, import);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message(),
              "no config found and no --management-url given (run `init` or pass --management-url)");
    EXPECT_EQ(none.error().cause(), nullptr);
    EXPECT_FALSE(fs::exists(p));

    auto made = load_or_init_config(p, "https://m", 1234, import);
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->wg_port, 1234);
    EXPECT_EQ(*load_config(p, import), *made);
    EXPECT_EQ(mode_of(p), 0600u);

    // A directory at the temporary path makes the save fail; the error names the config path and
    // keeps the io error as its cause.
    fs::create_directories(dir / "c.json.tmp");  // the save cannot write its temporary file
    auto bad = load_or_init_config(dir / "c.json", "https://m", std::nullopt, import);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "writing new config to " + (dir / "c.json").string());
    ASSERT_NE(bad.error().cause(), nullptr);
    EXPECT_EQ(bad.error().cause()->kind(), kIoErrorKind);
}

// A file that does not parse is never replaced by a fresh config, with or without a URL: the JSON
// error comes back and the bytes stay.
TEST_F(ConfigTest, LoadOrInitLeavesAnUnparsableFileAlone) {
    fs::path p = dir / "c.json";
    const std::string broken = "{\"management_url\": \"u\", \"private_key\": \"" + kKey + "\",";
    write(p, broken);
    for (std::optional<std::string> url : {std::optional<std::string>{}, std::optional<std::string>{"https://m"}}) {
        auto r = load_or_init_config(p, url, 1, import);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), kJsonErrorKind);
        EXPECT_EQ(slurp(p), broken);
    }
}

// Only the token key changes: the rest of the loaded config equals what was saved, and storing no
// token renders exactly the config without that key.
TEST_F(ConfigTest, StoreRefreshTokenTouchesOnlyItsKey) {
    fs::path p = dir / "c.json";
    Config c = *parse_config(minimal());
    c.setup_key = "S";
    c.wg_port = 7;
    c.ice = true;
    ASSERT_TRUE(save_config(c, p).has_value());

    store_refresh_token(p, "rt-1", import);
    Config with = *load_config(p, import);
    EXPECT_EQ(with.sso_refresh_token, "rt-1");
    with.sso_refresh_token.reset();
    EXPECT_EQ(with, c);

    store_refresh_token(p, std::nullopt, import);
    EXPECT_EQ(slurp(p), *render_config(c));
    EXPECT_EQ(slurp(p).find("sso_refresh_token"), std::string::npos);
}

// A refresh token that could not be stored is lost, so the log must say so.
TEST_F(ConfigTest, StoreRefreshTokenWarnsWhenItCannotStore) {
    // Not JSON, so the token cannot be stored: the warning carries the parse error and the file
    // stays as it was.
    fs::path p = dir / "c.json";
    write(p, "not json");
    // The log writes to stdout, so the warning is captured there.
    testing::internal::CaptureStdout();
    store_refresh_token(p, "rt", import);
    std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find(" WARN sivex: failed to store refresh token error="), std::string::npos) << logged;
    EXPECT_NE(logged.find("serialization error: expected ident"), std::string::npos) << logged;
    EXPECT_EQ(slurp(p), "not json");
}

// The keeper changes the token only while the file holds the one it last wrote; a newer login's
// stays, and a write that fails says so.
TEST_F(ConfigTest, ReplaceRefreshTokenOnlyOverTheExpectedOne) {
    fs::path p = dir / "c.json";
    Config c = new_config("https://m.example:443");
    c.sso_refresh_token = "rt-old";
    ASSERT_TRUE(save_config(c, p).has_value());

    // Written when the file holds the expected token; the file stays 0600 after the write.
    EXPECT_EQ(replace_refresh_token(p, "rt-old", "rt-rotated", import), TokenWrite::Written);
    EXPECT_EQ(load_config(p, import)->sso_refresh_token, "rt-rotated");
    EXPECT_EQ(mode_of(p), 0600u);
    // The same write again, as after one whose rename landed though it was reported failed: the
    // file holds the keeper's own token, not a login's.
    EXPECT_EQ(replace_refresh_token(p, "rt-old", "rt-rotated", import), TokenWrite::Written);

    // A login stored rt-login meanwhile: neither a rotation nor a clearing by the keeper touches it.
    store_refresh_token(p, "rt-login", import);
    // Replaced means the stored token was not the expected one, so the file is left alone, whether
    // the call would rotate or clear.
    EXPECT_EQ(replace_refresh_token(p, "rt-rotated", "rt-next", import), TokenWrite::Replaced);
    EXPECT_EQ(replace_refresh_token(p, "rt-rotated", std::nullopt, import), TokenWrite::Replaced);
    EXPECT_EQ(load_config(p, import)->sso_refresh_token, "rt-login");

    // Clearing over the expected token removes it.
    EXPECT_EQ(replace_refresh_token(p, "rt-login", std::nullopt, import), TokenWrite::Written);
    EXPECT_FALSE(load_config(p, import)->sso_refresh_token);
    // None stored: nothing to replace.
    EXPECT_EQ(replace_refresh_token(p, "rt-login", "rt-x", import), TokenWrite::Replaced);
    EXPECT_FALSE(load_config(p, import)->sso_refresh_token);
}

// A save that cannot make its temporary file: Failed, a warning naming the io error and the path,
// and the file unchanged.
TEST_F(ConfigTest, ReplaceRefreshTokenReportsAndLogsAFailedWrite) {
    fs::path p = dir / "c.json";
    Config c = new_config("https://m.example:443");
    c.sso_refresh_token = "rt-old";
    ASSERT_TRUE(save_config(c, p).has_value());
    const std::string before = slurp(p);
    fs::create_directories(dir / "c.json.tmp");  // the temporary file cannot be made: EISDIR

    testing::internal::CaptureStdout();
    EXPECT_EQ(replace_refresh_token(p, "rt-old", "rt-new", import), TokenWrite::Failed);
    std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find(" WARN sivex: failed to store refresh token error=io error: Is a directory (os error 21)"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("path=" + p.native()), std::string::npos) << logged;
    EXPECT_EQ(slurp(p), before);
}

// A changed URL or port that could not be saved still runs, but the log says the file lags.
TEST_F(ConfigTest, LoadOrInitLogsAFailedSaveOfAChange) {
    fs::path p = dir / "c.json";
    write(p, minimal("https://old"));
    fs::create_directories(dir / "c.json.tmp");
    testing::internal::CaptureStdout();
    auto c = load_or_init_config(p, "https://new", 4000, import);
    std::string logged = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->management_url, "https://new");
    EXPECT_EQ(c->wg_port, 4000);
    // The warning gives the path and the io error; the file keeps the old URL while the returned
    // config has the new URL and port.
    EXPECT_NE(logged.find(" WARN sivex: failed to save the changed management URL or port; this run uses them path=" +
                          p.native() + " error=io error: Is a directory (os error 21)"),
              std::string::npos)
        << logged;
    EXPECT_EQ(slurp(p), minimal("https://old"));
}

// ---- the import of the stock client's files (at injected paths) ----

std::string stock_file(std::string_view management_url_json) {
    return "{\"WgIface\": \"wt0\", \"PrivateKey\": \"" + kKey2 +
           "\", \"ManagementURL\": " + std::string(management_url_json) + ", \"WgPort\": 51820}";
}
const char* kStockUrl = R"({"Scheme": "https", "Host": "m.example:33073", "Path": "", "User": null})";

// A stock file at own_or_stock is imported into a 0600 file at the default path and left byte for
// byte as it was.
TEST_F(ConfigTest, ImportsAStockFileAndLeavesItInPlace) {
    write(import.own_or_stock, stock_file(kStockUrl), 0600);
    auto c = load_config(import.default_path, import);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->management_url, "https://m.example:33073");
    EXPECT_EQ(key_to_base64(c->private_key), kKey2);
    EXPECT_EQ(c->wg_iface, "wt0");
    EXPECT_EQ(c->wg_port, 51820);
    EXPECT_FALSE(c->setup_key || c->sso_refresh_token || c->ice);
    EXPECT_EQ(*load_config(import.default_path, import), *c);
    EXPECT_EQ(mode_of(import.default_path), 0600u);
    EXPECT_EQ(slurp(import.own_or_stock), stock_file(kStockUrl));
}

// A file in this program's own format at own_or_stock is taken whole, optional fields included,
// and removed once the new file is saved.
TEST_F(ConfigTest, ImportsOwnFormatAndRemovesTheSourceAfterTheSave) {
    Config own = *parse_config(minimal("https://own"));
    own.setup_key = "S";
    own.sso_refresh_token = "T";
    own.wg_port = 9;
    write(import.own_or_stock, *render_config(own));
    auto c = load_config(import.default_path, import);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(*c, own);
    EXPECT_EQ(*load_config(import.default_path, import), own);
    EXPECT_FALSE(fs::exists(import.own_or_stock));
}

// The default path's parent is a regular file, so the save fails: the error is io, not not-found,
// and the source stays.
TEST_F(ConfigTest, ImportKeepsTheSourceWhenTheSaveFails) {
    write(import.own_or_stock, minimal("https://own"));
    write(dir / "file", "x");
    import.default_path = dir / "file/config.json";  // its parent cannot be made
    auto c = load_config(import.default_path, import);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().kind(), kIoErrorKind);
    EXPECT_FALSE(is_not_found(c.error()));
    EXPECT_TRUE(fs::exists(import.own_or_stock));
}

// Sources go own_or_stock, stock[0], stock[1]. A null or absent URL, a URL without Host, a parse
// failure, a missing file or a bad key moves on to the next; when none gives a config the load
// reports a missing file and writes nothing.
TEST_F(ConfigTest, ImportTriesTheSourcesInOrder) {
    struct Case {
        const char* name;
        std::optional<std::string> first, second, third;
        std::optional<std::string> url;  // none: the not-found error
    };
    const std::string k2 = "\"" + kKey2 + "\"";
    const Case cases[] = {
        {"null url, second used", stock_file("null"), stock_file(R"({"Scheme":"http","Host":"two"})"),
         stock_file(R"({"Scheme":"http","Host":"three"})"), "http://two"},
        {"first unparsable, second missing, third used", "{oops", std::nullopt,
         stock_file(R"({"Scheme":"http","Host":"three"})"), "http://three"},
        {"absent url and bad keys", "{\"PrivateKey\": " + k2 + "}", stock_file(R"({"Scheme":"http"})"),
         "{\"PrivateKey\": \"short\", \"ManagementURL\": {\"Scheme\":\"a\",\"Host\":\"b\"}}", std::nullopt},
        {"nothing there", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"empty scheme and host are taken as they are", stock_file(R"({"Scheme":"","Host":""})"), std::nullopt,
         std::nullopt, "://"},
    };
    // Each case starts from empty etc and var trees so no file from the previous case is read.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "etc");
        fs::remove_all(dir / "var");
        if (c.first) write(import.own_or_stock, *c.first);
        if (c.second) write(import.stock[0], *c.second);
        if (c.third) write(import.stock[1], *c.third);
        auto r = load_config(import.default_path, import);
        if (c.url) {
            ASSERT_TRUE(r.has_value()) << r.error().message();
            EXPECT_EQ(r->management_url, *c.url);
            EXPECT_TRUE(fs::exists(import.default_path));
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), "io error: No such file or directory (os error 2)");
            EXPECT_FALSE(fs::exists(import.default_path));
        }
        // The stock-format files are never changed.
        if (c.second) {
            EXPECT_EQ(slurp(import.stock[0]), *c.second);
        }
        if (c.third) {
            EXPECT_EQ(slurp(import.stock[1]), *c.third);
        }
    }
}

// A stock file that is there but cannot be read may hold the device's identity: the load fails
// naming it, and neither a later source nor a fresh key takes its place.
TEST_F(ConfigTest, ImportStopsAtAStockFileThatCannotBeRead) {
    struct Case {
        const char* name;
        int source;  // 0: own_or_stock, 1 and 2: stock[0] and stock[1]
        bool loop;   // a symbolic link to itself (ELOOP) instead of a directory (EISDIR)
    };
    const Case cases[] = {
        {"first a directory", 0, false},
        {"second a directory", 1, false},
        {"third a link loop", 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "etc");
        fs::remove_all(dir / "var");
        const fs::path bad = c.source == 0 ? import.own_or_stock : import.stock[c.source - 1];
        fs::create_directories(bad.parent_path());
        if (c.loop)
            fs::create_symlink(bad, bad);
        else
            fs::create_directories(bad);
        // A usable source after the bad one, which the import must not fall through to.
        if (c.source < 2) write(import.stock[1], stock_file(kStockUrl));
        const int err = c.loop ? ELOOP : EISDIR;

        auto r = load_config(import.default_path, import);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "reading stock config " + bad.native());
        ASSERT_NE(r.error().cause(), nullptr);
        EXPECT_EQ(r.error().cause()->message(), "io error: " + os_error_text(err));
        EXPECT_FALSE(is_not_found(r.error()));

        // With a URL the result is the same: no fresh config is written at the default path.
        auto init = load_or_init_config(import.default_path, "https://m", std::nullopt, import);
        ASSERT_FALSE(init.has_value());
        EXPECT_EQ(init.error().message(), "reading stock config " + bad.native());
        EXPECT_FALSE(fs::exists(import.default_path));
    }
}

// A link whose target is not there (storage not mounted yet) still names the user's file: the
// configuration or a stock file behind it is not "absent", so no later source and no fresh key
// takes its place, and the link stays.
TEST_F(ConfigTest, ALinkToAMissingFileIsNotAbsent) {
    // A dangling link at the default path, at own_or_stock or at stock[0], each tried alone with a
    // usable stock[1] behind it.
    const fs::path* links[] = {&import.default_path, &import.own_or_stock, &import.stock[0]};
    for (const fs::path* link : links) {
        SCOPED_TRACE(link->native());
        fs::remove_all(dir / "etc");
        fs::remove_all(dir / "var");
        fs::create_directories(link->parent_path());
        const fs::path target = dir / "unmounted" / "config.json";
        fs::create_symlink(target, *link);
        write(import.stock[1], stock_file(kStockUrl));  // usable, but later in the order

        auto status = load_config(import.default_path, import);
        ASSERT_FALSE(status.has_value());
        EXPECT_FALSE(is_not_found(status.error()));
        // Somewhere in the chain of errors the link's path appears, so the user can see which file
        // is missing.
        EXPECT_NE(status.error().chain_text().find(link->native()), std::string::npos) << status.error().chain_text();

        auto init = load_or_init_config(import.default_path, "https://m", std::nullopt, import);
        ASSERT_FALSE(init.has_value());
        // The link is neither replaced nor followed to create its target.
        EXPECT_TRUE(fs::is_symlink(*link));
        EXPECT_EQ(fs::read_symlink(*link), target);
        EXPECT_FALSE(fs::exists(dir / "unmounted"));
        // When the link is elsewhere, not even a link appears at the default path.
        if (*link != import.default_path) EXPECT_FALSE(fs::exists(fs::symlink_status(import.default_path)));
    }
}

// A stock file is not imported for a path other than the default one: that load is plainly not
// found and makes no file.
TEST_F(ConfigTest, ImportRunsOnlyForTheDefaultPath) {
    write(import.own_or_stock, stock_file(kStockUrl));
    auto elsewhere = load_config(dir / "elsewhere.json", import);
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_TRUE(is_not_found(elsewhere.error()));
    EXPECT_FALSE(fs::exists(dir / "elsewhere.json"));

    // The same path spelled with repeated "/" and "." components is the default path.
    fs::path spelled = dir.string() + "//etc/./sivex//config.json";
    auto c = load_config(spelled, import);
    ASSERT_TRUE(c.has_value()) << c.error().message();
    EXPECT_EQ(c->management_url, "https://m.example:33073");
}

// Empty and "." components after the first are ignored and so is a trailing slash, but ".." is not
// resolved, a leading "." counts, and a relative path never matches an absolute one.
TEST(ConfigPaths, ComparedComponentByComponent) {
    EXPECT_TRUE(same_path("/etc/sivex/config.json", "/etc/sivex/config.json"));
    EXPECT_TRUE(same_path("/etc//sivex/./config.json", "/etc/sivex/config.json"));
    EXPECT_TRUE(same_path("/etc/sivex/config.json/", "/etc/sivex/config.json"));
    EXPECT_FALSE(same_path("/etc/sivex/../sivex/config.json", "/etc/sivex/config.json"));
    EXPECT_FALSE(same_path("etc/sivex/config.json", "/etc/sivex/config.json"));
    EXPECT_FALSE(same_path("./a", "a"));
    EXPECT_TRUE(same_path("a/./b", "a/b"));
}

}  // namespace
