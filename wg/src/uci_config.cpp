// Reading a uci package whole and sending changes to it as one batch.
#include "sivex/wg/uci_config.hpp"

#include <sys/wait.h>

#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "sivex/wg/text.hpp"

namespace sivex::wg {

namespace {

// The quoted words after '=' in a "uci show" line: 'v', 'it'\''s', or bare words.
std::optional<std::vector<std::string>> shown_values(std::string_view s) {
    // Spaces end words. A quoted stretch is copied verbatim up to the next quote, and outside
    // quotes a backslash takes the next character literally. Example: 'it'\''s' gives "it", then
    // "'", then "s", making one word, "it's". A quote with no closing partner makes the whole line
    // unreadable, and empty input gives no words.
    std::vector<std::string> out;
    std::string cur;
    bool in_word = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == ' ') {
            if (in_word) out.push_back(std::exchange(cur, {}));
            in_word = false;
            continue;
        }
        in_word = true;
        if (c == '\'') {
            auto end = s.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            cur.append(s.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '\\' && i + 1 < s.size()) {
            cur += s[++i];
        } else {
            cur += c;
        }
    }
    if (in_word) out.push_back(std::move(cur));
    return out;
}

// Where a shown line ends: its first newline outside quotes, since uci prints a
// value's own newlines as they are.
std::size_t shown_line_end(std::string_view text) {
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Inside quotes a backslash is literal, matching shown_values, so an escaped quote only
        // ever appears outside quotes.
        if (text[i] == '\'') quoted = !quoted;
        else if (!quoted && text[i] == '\\') ++i;
        else if (!quoted && text[i] == '\n') return i;
    }
    return std::string_view::npos;
}

bool uci_exited_with(const RunOutput& out, int code) {
    // A run that hit its deadline, or ended by a signal, never counts as an exit with any code.
    return !out.timed_out_after && WIFEXITED(out.wait_status) && WEXITSTATUS(out.wait_status) == code;
}

}  // namespace

std::optional<std::string> UciSection::get(std::string_view option) const {
    auto it = options.find(option);
    if (it == options.end()) return std::nullopt;
    std::string joined;
    // List values are joined by single spaces; an option present with no values gives an empty
    // string, not nullopt.
    for (const auto& v : it->second) joined += (joined.empty() ? "" : " ") + v;
    return joined;
}

bool UciSection::has_value(std::string_view option, std::string_view value) const {
    auto it = options.find(option);
    if (it == options.end()) return false;
    for (const auto& v : it->second)
        if (v == value) return true;
    return false;
}

const UciSection* UciPackage::find(std::string_view ref) const {
    for (const auto& s : sections)
        if (s.ref == ref) return &s;
    return nullptr;
}

std::vector<const UciSection*> UciPackage::of_type(std::string_view type, int limit) const {
    std::vector<const UciSection*> out;
    for (const auto& s : sections)
        if (s.type == type && static_cast<int>(out.size()) < limit) out.push_back(&s);
    return out;
}

Result<UciPackage> parse_uci_show(std::string_view package, std::string_view text) {
    UciPackage pkg;
    std::map<std::string, int, std::less<>> counts;
    const std::string prefix = fmt::format("{}.", package);
    while (!text.empty()) {
        auto nl = shown_line_end(text);
        std::string_view line = text.substr(0, nl);
        // When no unquoted newline remains, the rest of the text is the last line and is consumed
        // whole.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty()) continue;
        auto eq = line.find('=');
        // eq <= prefix.size() also refuses an empty key, as in "network.=x".
        if (!line.starts_with(prefix) || eq == std::string_view::npos || eq <= prefix.size())
            return fail(Error(fmt::format("unexpected line in uci show {}: {}", package, safe_text(line))));
        std::string_view key = line.substr(prefix.size(), eq - prefix.size());
        auto values = shown_values(line.substr(eq + 1));
        if (!values) return fail(Error(fmt::format("unterminated quote in uci show {}: {}", package, safe_text(line))));
        // The first dot separates the section from the option, so "pkg.ref.opt=..." gives ref
        // "ref" and option "opt".
        auto dot = key.find('.');
        std::string_view ref = key.substr(0, dot);
        if (dot == std::string_view::npos) {
            if (values->size() != 1) return fail(Error(fmt::format("bad section line in uci show {}: {}", package, safe_text(line))));
            UciSection s{std::string(ref), std::move(values->front()), 0, {}};
            // index counts sections of the same type in order: the second "zone" section gets
            // index 1.
            s.index = counts[s.type]++;
            pkg.sections.push_back(std::move(s));
            continue;
        }
        // An option must follow its own section directly; one whose ref differs from the latest
        // section fails the parse.
        if (pkg.sections.empty() || pkg.sections.back().ref != ref)
            return fail(Error(fmt::format("option before its section in uci show {}: {}", package, safe_text(line))));
        // A repeated option overwrites its earlier values.
        pkg.sections.back().options[std::string(key.substr(dot + 1))] = std::move(*values);
    }
    return pkg;
}

bool uci_says_not_found(const RunOutput& out) {
    return uci_exited_with(out, 1) && lossy_utf8(out.stderr_bytes).find("Entry not found") != std::string::npos;
}

asio::awaitable<CmdResult<UciPackage>> read_uci_package(Runner& runner, std::string package) {
    const std::string cmd = fmt::format("uci show {}", package);
    auto r = co_await run_captured(runner, "uci", words("show", package));
    if (!r) co_return std::unexpected(CommandError::spawn(cmd, r.error()));
    if (!r->success()) {
        // Only uci's own answer says the package is not there; a lock, a full disk or a
        // crash says nothing about what it holds.
        if (uci_says_not_found(*r)) co_return UciPackage{};
        co_return std::unexpected(command_error_from(cmd, *r));
    }
    auto parsed = parse_uci_show(package, lossy_utf8(r->stdout_bytes));
    if (!parsed) co_return std::unexpected(CommandError::command(cmd, "unreadable output", parsed.error().message()));
    co_return std::move(*parsed);
}

std::string uci_batch_word(std::string_view word) {
    // An empty word is never plain and comes out as ''.
    bool plain = !word.empty();
    for (char c : word)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_-.@[]/=:,+").find(c) != std::string_view::npos))
            plain = false;
    if (plain) return std::string(word);
    std::string out = "'";
    // Each quote becomes '\'' (close, escaped quote, reopen), so "it's" is written as 'it'\''s'.
    for (char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

asio::awaitable<CmdResult<void>> run_uci_batch(Runner& runner, std::vector<std::string> lines) {
    const std::string cmd = "uci batch";
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    auto r = co_await runner.run(Invocation("uci", words("batch"), std::move(input)));
    if (!r) co_return std::unexpected(CommandError::spawn(cmd, r.error().error));
    if (!r->success()) co_return std::unexpected(command_error_from(cmd, *r));
    // A zero exit with any non-blank stderr text still fails the batch.
    std::string complaint(trim_ws(lossy_utf8(r->stderr_bytes)));
    if (!complaint.empty())
        co_return std::unexpected(CommandError::command(cmd, wait_status_text(r->wait_status), std::move(complaint)));
    co_return CmdResult<void>{};
}

}  // namespace sivex::wg
