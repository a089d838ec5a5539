// Loading and durably saving the configuration file, the one-time import of the
// stock mesh client's files, and the operations built on them.
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "sivex/core/config.hpp"
#include "sivex/core/file.hpp"
#include "sivex/core/log.hpp"
#include "sivex/core/utf8.hpp"

namespace sivex {

namespace {

// The file's text wiped when it goes out of scope: it holds the private key.
struct Secret {
    std::string text;
    ~Secret() { wipe(text.data(), text.size()); }
};

Error not_utf8_error() {
    const std::string text = "stream did not contain valid UTF-8";
    return Error("io error: " + text, Error(text, "io"), kIoErrorKind);
}

// The stock client's configuration, only the keys the import needs.
struct GoUrl {
    std::string scheme;
    std::string host;
};
struct GoConfig {
    WgKey private_key;
    std::optional<GoUrl> management_url;
};

Result<void> read(const json::Value& v, GoUrl& u) {
    return json::read_record(v, "GoUrl", {json::field("Scheme", u.scheme), json::field("Host", u.host)});
}
Result<void> read(const json::Value& v, GoConfig& g) {
    return json::read_record(v, "GoConfig",
                             {json::field("PrivateKey", g.private_key),
                              json::optional_field("ManagementURL", g.management_url)});
}

// A record from a stock-format file, or none when it cannot be used.
std::optional<Config> from_stock(std::string_view text) {
    auto go = json::parse_as<GoConfig>(text);
    if (!go || !go->management_url) return std::nullopt;
    Config c;
    c.management_url = fmt::format("{}://{}", go->management_url->scheme, go->management_url->host);
    c.private_key = go->private_key;
    return c;
}

// ENOENT for a name that is a link: the link's target is missing (its storage not mounted yet),
// but the name is the user's and still leads to their file.
bool link_to_missing(const std::filesystem::path& p) {
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

Error missing_target_error(const std::filesystem::path& p) {
    return core_io_error(ENOENT).context(fmt::format("{} is a link to a file that is not there", p.native()));
}

// A stock file's text, or none when it is not there. Only ENOENT says "not there": a file that
// cannot be read (EIO, EISDIR, EMFILE, a link to a missing file...) may hold the device's
// identity, and taking it for absent would mint a new one.
Result<std::optional<std::string>> read_stock(const std::filesystem::path& p) {
    auto raw = read_file(p);
    if (raw) return std::optional<std::string>(std::move(*raw));
    if (raw.error().os_error() == ENOENT && link_to_missing(p))
        return fail(missing_target_error(p).context(fmt::format("reading stock config {}", p.native())));
    if (raw.error().os_error() == ENOENT) return std::optional<std::string>();
    return fail(core_io_error(raw.error().os_error()).context(fmt::format("reading stock config {}", p.native())));
}

// Steps through the stock client's files. A file that is absent or that does not parse is
// skipped; one that cannot be read ends the import with its error.
std::optional<Result<Config>> import_stock(const std::filesystem::path& path, const ImportPaths& import) {
    auto first = read_stock(import.own_or_stock);
    if (!first) return fail(first.error());
    if (*first && valid_utf8(**first)) {
        Secret text{std::move(**first)};
        if (auto own = parse_config(text.text)) {
            if (auto saved = save_config(*own, path); !saved) return fail(saved.error());
            // Only now that the copy is on disk may the original go. A removal that fails leaves
            // a copy of the same record, read again only if the configuration itself goes.
            std::error_code ec;
            std::filesystem::remove(import.own_or_stock, ec);
            return own;
        }
        if (auto c = from_stock(text.text)) {
            if (auto saved = save_config(*c, path); !saved) return fail(saved.error());
            return *c;
        }
    }
    for (const auto& stock : import.stock) {
        auto raw = read_stock(stock);
        if (!raw) return fail(raw.error());
        if (!*raw || !valid_utf8(**raw)) continue;
        Secret text{std::move(**raw)};
        if (auto c = from_stock(text.text)) {
            if (auto saved = save_config(*c, path); !saved) return fail(saved.error());
            return *c;
        }
    }
    return std::nullopt;
}

}  // namespace

Config new_config(std::string management_url) {
    Config c;
    c.management_url = std::move(management_url);
    c.private_key = generate_keypair().private_key;
    return c;
}

KeyPair config_keypair(const Config& config) { return keypair_from_private(config.private_key); }

Result<Config> load_config(const std::filesystem::path& path, const ImportPaths& import) {
    auto raw = read_file(path);
    if (raw) {
        Secret text{std::move(*raw)};
        if (!valid_utf8(text.text)) return fail(not_utf8_error());
        return parse_config(text.text);
    }
    int err = raw.error().os_error();
    if (err == ENOENT && link_to_missing(path)) return fail(missing_target_error(path));
    if (err != ENOENT || !same_path(path.native(), import.default_path.native())) return fail(core_io_error(err));
    if (auto imported = import_stock(path, import)) return std::move(*imported);
    return fail(core_io_error(ENOENT));
}

Result<void> save_config(const Config& config, const std::filesystem::path& path) {
    std::filesystem::path dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return fail(core_io_error(ec.value()));
    }
    auto rendered = render_config(config);
    if (!rendered) return fail(rendered.error());
    Secret text{std::move(*rendered)};

    // The file holds the private key, the setup key and the refresh token: owner
    // only, and never written through a link someone planted at the temporary path.
    if (auto r = replace_file(path, text.text, {.mode = 0600, .links = TempLinks::Refuse}); !r)
        return fail(core_io_error(r.error().os_error()));
    return {};
}

Result<Config> load_or_init_config(const std::filesystem::path& path, std::optional<std::string> management_url,
                                   std::optional<std::uint16_t> wg_port, const ImportPaths& import) {
    auto loaded = load_config(path, import);
    if (loaded) {
        bool changed = false;
        if (management_url && *management_url != loaded->management_url) {
            loaded->management_url = *management_url;
            changed = true;
        }
        if (wg_port && *wg_port != loaded->wg_port) {
            loaded->wg_port = *wg_port;
            changed = true;
        }
        // The run goes on with the changed values, but the next start would quietly use the old ones.
        if (!changed) return loaded;
        if (auto saved = save_config(*loaded, path); !saved)
            log::warn("sivex", "failed to save the changed management URL or port; this run uses them",
                      {{"path", path.native()}, {"error", saved.error().message()}});
        return loaded;
    }
    if (!is_not_found(loaded.error())) return loaded;
    if (!management_url)
        return fail("no config found and no --management-url given (run `init` or pass --management-url)");
    Config fresh = new_config(std::move(*management_url));
    if (wg_port) fresh.wg_port = *wg_port;
    if (auto saved = save_config(fresh, path); !saved)
        return fail(std::move(saved.error()).context(fmt::format("writing new config to {}", path.native())));
    log::info("sivex", "initialized new config (fresh key)", {{"path", path.native()}});
    return fresh;
}

void store_refresh_token(const std::filesystem::path& path, std::optional<std::string> token,
                         const ImportPaths& import) {
    // The caller cannot act on a failure, but a rotated token that was not kept
    // means a new login after the next restart, so say so.
    auto loaded = load_config(path, import);
    if (!loaded) {
        log::warn("sivex", "failed to store refresh token", {{"error", loaded.error().message()}});
        return;
    }
    loaded->sso_refresh_token = std::move(token);
    if (auto saved = save_config(*loaded, path); !saved)
        log::warn("sivex", "failed to store refresh token", {{"error", saved.error().message()}});
}

TokenWrite replace_refresh_token(const std::filesystem::path& path, std::string_view expected,
                                 std::optional<std::string> token, const ImportPaths& import) {
    auto loaded = load_config(path, import);
    if (!loaded) {
        log::warn("sivex", "failed to store refresh token",
                  {{"error", loaded.error().message()}, {"path", path.native()}});
        return TokenWrite::Failed;
    }
    // Already there: an earlier write whose rename landed though its flush failed. Taking that for
    // a login's token would leave `expected` stale and every later rotation skipped.
    if (loaded->sso_refresh_token == token) return TokenWrite::Written;
    if (loaded->sso_refresh_token != expected) return TokenWrite::Replaced;
    loaded->sso_refresh_token = std::move(token);
    if (auto saved = save_config(*loaded, path); !saved) {
        log::warn("sivex", "failed to store refresh token",
                  {{"error", saved.error().message()}, {"path", path.native()}});
        return TokenWrite::Failed;
    }
    return TokenWrite::Written;
}

}  // namespace sivex
