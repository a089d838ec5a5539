// The configuration file's text: reading the record, rendering it, and the error
// kinds of the key and configuration layer.
#include <cerrno>

#include <fmt/format.h>

#include "sivex/core/config.hpp"

namespace sivex {

// Wraps the OS error as the cause of an "io error: …" message of kind kIoErrorKind, so
// is_not_found can later find the errno one level down.
Error core_io_error(int err) {
    Error os = Error::from_errno(err);
    std::string text = "io error: " + os.message();
    return Error(std::move(text), std::move(os), kIoErrorKind);
}

// The JSON error becomes the cause, under kJsonErrorKind, so callers can tell a malformed file
// from one that could not be read.
Error core_json_error(Error json_error) {
    std::string text = "serialization error: " + json_error.message();
    return Error(std::move(text), std::move(json_error), kJsonErrorKind);
}

// Only the direct cause is examined: an ENOENT buried deeper in the chain, or one carried by an
// error of another kind, does not count as not found.
bool is_not_found(const Error& e) {
    return e.kind() == kIoErrorKind && e.cause() != nullptr && e.cause()->os_error() == ENOENT;
}

Result<void> read(const json::Value& v, Config& c) {
    // management_url and private_key must be present; the remaining five keys may be absent.
    return json::read_record(v, "Config",
                             {
                                 json::field("management_url", c.management_url),
                                 json::field("private_key", c.private_key),
                                 json::optional_field("wg_iface", c.wg_iface),
                                 json::optional_field("wg_port", c.wg_port),
                                 json::optional_field("setup_key", c.setup_key),
                                 json::optional_field("sso_refresh_token", c.sso_refresh_token),
                                 json::optional_field("ice", c.ice),
                             });
}

Result<Config> parse_config(std::string_view text) {
    auto c = json::parse_as<Config>(text);
    if (!c) return fail(core_json_error(std::move(c.error())));
    return c;
}

// Writes the keys in a fixed order, one per line with two-space indent, e.g. {\n
// "management_url": "…",\n  "private_key": "…",\n  …\n}. wg_iface and wg_port are always written,
// the last three only when set.
Result<std::string> render_config(const Config& c) {
    std::string out = "{";
    bool first = true;
    auto key = [&](std::string_view name) {
        out += first ? "\n  \"" : ",\n  \"";
        first = false;
        out += name;
        out += "\": ";
    };
    // A failed quote reports only the field's name, never its value, since the value may be the
    // key or a token.
    auto text = [&](std::string_view name, std::string_view value) -> Result<void> {
        key(name);
        if (auto r = json::append_quoted(out, value); !r)
            return fail(core_json_error(Error(fmt::format("{} in `{}`", r.error().message(), name))));
        return {};
    };
    Result<void> r = text("management_url", c.management_url);
    if (r) {
        // The base64 copy of the private key is wiped as soon as it has been appended.
        std::string k = key_to_base64(c.private_key);
        r = text("private_key", k);
        wipe(k.data(), k.size());
    }
    if (r) r = text("wg_iface", c.wg_iface);
    if (r) {
        key("wg_port");
        // wg_port goes out as a bare JSON number, unquoted.
        out += fmt::format("{}", c.wg_port);
    }
    if (r && c.setup_key) r = text("setup_key", *c.setup_key);
    if (r && c.sso_refresh_token) r = text("sso_refresh_token", *c.sso_refresh_token);
    if (r && c.ice) {
        key("ice");
        out += *c.ice ? "true" : "false";
    }
    if (!r) {
        // The partial text may already hold the key, so it is wiped before the error is returned.
        wipe(out.data(), out.size());
        return fail(r.error());
    }
    out += "\n}";
    return out;
}

// Compares paths lexically, without touching the file system: empty components (repeated or
// trailing slashes) and non-leading "." are dropped, ".." and links are kept as written.
// "/a//b/./c/" equals "/a/b/c", but "./x" differs from "x" and an absolute path never equals a
// relative one.
bool same_path(std::string_view a, std::string_view b) {
    auto parts = [](std::string_view p) {
        bool absolute = p.starts_with('/');
        std::vector<std::string_view> out;
        bool leading = true;
        // Running to i == p.size() takes the last component after the final slash; j is clamped to
        // the size when no slash follows.
        for (std::size_t i = 0; i <= p.size();) {
            std::size_t j = std::min(p.find('/', i), p.size());
            std::string_view part = p.substr(i, j - i);
            if (!part.empty()) {
                // A leading "." of a relative path stays a component; any other does not.
                if (part != "." || (leading && !absolute)) out.push_back(part);
                leading = false;
            }
            i = j + 1;
        }
        return std::pair{absolute, out};
    };
    return parts(a) == parts(b);
}

}  // namespace sivex
