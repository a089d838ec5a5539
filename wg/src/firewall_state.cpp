// Reading and writing the route-firewall state file.
#include <cerrno>
#include <filesystem>

#include <unistd.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "sivex/core/file.hpp"
#include "sivex/core/json.hpp"
#include "sivex/core/log.hpp"
#include "sivex/wg/firewall.hpp"
#include "sivex/wg/firewall_state.hpp"

namespace sivex::wg {

namespace {

// The "zone" key is read with field and "masq_dest" with optional_field; whatever read_record
// reports for a missing or mistyped key is passed back unchanged.
Result<void> read(const json::Value& v, RouteFw& r) {
    return json::read_record(v, "RouteFw", {
        json::field("zone", r.zone),
        json::optional_field("masq_dest", r.masq_dest),
    });
}

Result<void> read(const json::Value& v, ZoneFw& z) {
    return json::read_record(v, "ZoneFw", {
        json::optional_field("fwd_in", z.fwd_in),
        json::optional_field("fwd_out", z.fwd_out),
        json::optional_field("masq", z.masq),
    });
}

// An object of records; a key given twice keeps its later value.
template <class T>
Result<void> read_map(const json::Value& v, std::map<std::string, T>& out) {
    // An array, string, number or null where the map belongs fails the whole read; nothing is
    // added to out.
    if (v.kind() != json::Kind::Object) return fail(json::invalid_type(v, "a map"));
    for (const json::Member& m : v.members()) {
        // Each record starts value-initialised, so keys it leaves out keep T's defaults; the first
        // bad record returns its error, and entries inserted before it stay in out.
        T item{};
        if (auto r = read(m.value, item); !r) return r;
        out.insert_or_assign(std::string(m.key), std::move(item));
    }
    return {};
}

// Both sections go through read_map, so a bad record in either one fails the whole FwState read.
Result<void> read(const json::Value& v, FwState& s) {
    return json::read_record(v, "FwState", {
        json::field_with("routes", true, [&](const json::Value& f) { return read_map(f, s.routes); }),
        json::field_with("zones", true, [&](const json::Value& f) { return read_map(f, s.zones); }),
    });
}

// Moves the file to the first free "{path}.corrupt[.N]": link() fails rather than
// replace a name already taken.
Result<std::string> set_aside(const std::string& path) {
    // This bounds the names tried: path.corrupt, then path.corrupt.1 up to path.corrupt.99; once
    // all 100 are taken the file stays where it is and an error is returned.
    constexpr int kMaxKept = 100;
    for (int n = 0; n < kMaxKept; ++n) {
        std::string kept = n == 0 ? path + ".corrupt" : fmt::format("{}.corrupt.{}", path, n);
        // link and then unlink, not rename, because rename would silently replace an earlier kept
        // copy; if the unlink fails, the file is left under both names and the error is returned.
        if (::link(path.c_str(), kept.c_str()) == 0) {
            if (::unlink(path.c_str()) != 0) return fail(Error::from_errno(errno));
            return kept;
        }
        // Only EEXIST moves on to the next name; any other failure, such as a missing file or a
        // read-only directory, ends the search at once.
        if (errno != EEXIST) return fail(Error::from_errno(errno));
    }
    return fail(Error(fmt::format("{} earlier copies already kept", kMaxKept)));
}

}  // namespace

// Routes are keyed by network and zones by name, and every field is written each time; std::map
// iterates in sorted key order and ordered_json keeps insertion order, so the same state always
// gives the same text, which parse_fw_state reads back.
Result<std::string> format_fw_state(const FwState& state) {
    using nlohmann::ordered_json;
    ordered_json routes = ordered_json::object();
    for (const auto& [net, r] : state.routes) routes[net] = ordered_json{{"zone", r.zone}, {"masq_dest", r.masq_dest}};
    ordered_json zones = ordered_json::object();
    for (const auto& [name, z] : state.zones)
        zones[name] = ordered_json{{"fwd_in", z.fwd_in}, {"fwd_out", z.fwd_out}, {"masq", z.masq}};
    ordered_json doc = ordered_json::object();
    doc["routes"] = std::move(routes);
    doc["zones"] = std::move(zones);
    try {
        // dump throws a nlohmann type_error on a string that is not valid UTF-8; it is caught here
        // and returned as a failure instead of escaping.
        return doc.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return fail(Error(e.what()));
    }
}

// Syntax errors from json::parse and shape errors from read both come back as failures; a partly
// filled state is never returned.
Result<FwState> parse_fw_state(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return fail(doc.error());
    FwState state;
    if (auto r = read(*doc, state); !r) return fail(r.error());
    return state;
}

Result<LoadedFwState> load_fw_state(const std::string& path) {
    auto text = read_file(path);
    if (!text) {
        // A missing file means there is no state yet: an empty LoadedFwState is returned, not an
        // error.
        if (text.error().os_error() == ENOENT) return LoadedFwState{};
        return fail(text.error().context(fmt::format("could not read route firewall state {}", path)));
    }
    Result<FwState> state = parse_fw_state(*text);
    if (state) return LoadedFwState{std::move(*state), FwStateSource::Loaded};

    // Forgetting what we own would make our changes look like the owner's for
    // ever; keep every such file for a human and let nothing be removed on its account.
    auto kept = set_aside(path);
    // If the file cannot be moved aside, loading fails instead of returning an empty state,
    // because a later save of that empty state would overwrite the file.
    if (!kept) return fail(kept.error().context(fmt::format("route firewall state {} unreadable and could not be kept aside", path)));
    log::warn(kFirewallTarget, "route firewall state unreadable; kept aside",
              {{"path", path}, {"kept", *kept}, {"error", state.error().chain_text()}});
    return LoadedFwState{FwState{}, FwStateSource::SetAside};
}

// Serialising, then creating the directory, then replacing the file; each failure is logged at
// debug level and returned to the caller.
Result<void> save_fw_state(const std::string& path, const FwState& state) {
    auto text = format_fw_state(state);
    if (!text) {
        log::debug(kFirewallTarget, "could not serialise route firewall state", {{"error", text.error().message()}});
        return fail(text.error());
    }
    std::error_code ec;
    // Directory errors are dropped here; a directory that could not be made shows up as
    // replace_file's failure. An empty parent_path, as for a bare file name, skips this step.
    if (auto dir = std::filesystem::path(path).parent_path(); !dir.empty())
        std::filesystem::create_directories(dir, ec);
    // Only zone names and flags: readable by all, as the file was before.
    auto r = replace_file(path, *text, {.mode = 0644, .links = TempLinks::Refuse});
    if (!r) {
        log::debug(kFirewallTarget, "could not persist route firewall state",
                   {{"error", r.error().message()}, {"path", path}});
        return r;
    }
    return {};
}

}  // namespace sivex::wg
