// The configuration file: the machine's identity and settings in one JSON file,
// its atomic save, and the one-time import of the stock mesh client's files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sivex/core/error.hpp"
#include "sivex/core/ipnet.hpp"
#include "sivex/core/json.hpp"
#include "sivex/core/keys.hpp"

namespace sivex {

inline constexpr std::string_view kDefaultConfigPath = "/etc/sivex/config.json";

// Field order is the key order of the written file.
struct Config {
    std::string management_url;  // stored unchanged
    WgKey private_key;
    std::string wg_iface = default_wg_iface();
    std::uint16_t wg_port = 51820;
    std::optional<std::string> setup_key;
    std::optional<std::string> sso_refresh_token;
    std::optional<bool> ice;  // none: direct paths on

    friend bool operator==(const Config&, const Config&) = default;
};

// Error kind tags of the key and configuration layer. An io error's cause is the
// operating-system error (Error::os_error() gives its number); a json error's
// cause is the reader's positioned error.
inline constexpr std::string_view kIoErrorKind = "core.io";      // "io error: {}"
inline constexpr std::string_view kJsonErrorKind = "core.json";  // "serialization error: {}"

Error core_io_error(int err);
Error core_json_error(Error json_error);
// True for an io error whose operating-system error is "not found".
bool is_not_found(const Error& e);

// Where the import looks. Only a load of `default_path` imports; tests point all
// of these into a temporary directory.
struct ImportPaths {
    std::filesystem::path default_path{kDefaultConfigPath};
    // Read in this program's own format first (then removed), then in the stock format.
    std::filesystem::path own_or_stock{"/etc/netbird/config.json"};
    // Read in the stock format only, in this order; never changed.
    std::vector<std::filesystem::path> stock{"/var/lib/netbird/default.json", "/etc/netbird/default.json"};
};

// A fresh key and the defaults; nothing is written.
Config new_config(std::string management_url);

// The machine's key pair, derived from the stored private key.
KeyPair config_keypair(const Config& config);

// Reads and parses the file. A missing file at the default path first imports the
// stock client's files (saving what it imports); a stock file that exists but cannot
// be read fails the load with its path, never reads as absent.
Result<Config> load_config(const std::filesystem::path& path, const ImportPaths& import = {});

// Writes through "<path>.tmp" (created 0600, never through a link), flushes it,
// renames it over the path and flushes the directory.
Result<void> save_config(const Config& config, const std::filesystem::path& path);

// Loads, replacing a differing management URL or port (saved; a failed save is logged and the
// changed values are still returned); creates and saves a fresh configuration when none exists
// and a URL was given.
Result<Config> load_or_init_config(const std::filesystem::path& path, std::optional<std::string> management_url,
                                   std::optional<std::uint16_t> wg_port, const ImportPaths& import = {});

// Stores (or with none, removes) the refresh token. Reports nothing to the caller;
// a failed save is logged as a warning.
void store_refresh_token(const std::filesystem::path& path, std::optional<std::string> token,
                         const ImportPaths& import = {});

// What became of a conditional refresh-token write.
enum class TokenWrite {
    Written,
    Replaced,  // the file holds another token than `expected`: someone stored a newer one
    Failed,    // the file could not be read or written; logged as a warning
};

// Stores `token` (none: removes it) only while the file still holds `expected`: a holder of an
// older token (the session keeper) must not overwrite or clear the token a newer `login` stored.
// A file that already holds `token` counts as written. Loads, compares, then saves durably.
TokenWrite replace_refresh_token(const std::filesystem::path& path, std::string_view expected,
                                 std::optional<std::string> token, const ImportPaths& import = {});

// The pretty text save_config writes (no line end after the closing brace).
Result<std::string> render_config(const Config& config);
// Parses configuration text in this program's own format (a json error on failure).
Result<Config> parse_config(std::string_view text);

// The JSON reader of the record, for readers that embed it.
Result<void> read(const json::Value& v, Config& out);

// Paths compared component by component, ignoring repeated "/" and "." components.
bool same_path(std::string_view a, std::string_view b);

}  // namespace sivex
