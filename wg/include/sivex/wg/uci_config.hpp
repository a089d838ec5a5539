// One reading of a uci package ("uci show PKG") as values, so that a pass decides
// from a single answer that either succeeded or failed, never from one "uci get" per key.
#pragma once

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sivex/core/error.hpp"
#include "sivex/wg/command.hpp"

namespace sivex::wg {

struct UciSection {
    std::string ref;   // how a command names it: its name, or "@TYPE[i]" when anonymous
    std::string type;
    int index = 0;     // its place among the sections of its type (what "@TYPE[i]" counts)
    std::map<std::string, std::vector<std::string>, std::less<>> options;  // a list holds several values

    // The option's values joined by blanks, as "uci get" prints them; none when unset.
    std::optional<std::string> get(std::string_view option) const;
    bool has_value(std::string_view option, std::string_view value) const;
};

struct UciPackage {
    std::vector<UciSection> sections;  // in the package's order

    const UciSection* find(std::string_view ref) const;
    // The first `limit` sections of the type (all by default), in order.
    std::vector<const UciSection*> of_type(std::string_view type, int limit = std::numeric_limits<int>::max()) const;
};

// The lines of "uci show PKG": "PKG.REF=TYPE" and "PKG.REF.OPTION='v' ['v'...]".
// A line of any other shape fails the reading: it is not the answer we asked for.
Result<UciPackage> parse_uci_show(std::string_view package, std::string_view text);

// uci's own "Entry not found" (exit 1): the one answer that says a package, section or option
// is not there. A lock, a full disk or a crash says nothing about what uci holds.
bool uci_says_not_found(const RunOutput& out);

// "uci show PKG", captured whole. uci's own "Entry not found" (no such package) is an
// empty package; a start failure, any other exit, a time-out or output that does not
// parse is an error naming the command.
[[nodiscard]] asio::awaitable<CmdResult<UciPackage>> read_uci_package(Runner& runner, std::string package);

// One word of a "uci batch" line, single-quoted when uci's parser would split or unquote it.
std::string uci_batch_word(std::string_view word);

// "uci batch" with the lines on its standard input. uci reports a bad line on its
// standard error and goes on, so any such output is a failure, as is any other end.
[[nodiscard]] asio::awaitable<CmdResult<void>> run_uci_batch(Runner& runner, std::vector<std::string> lines);

}  // namespace sivex::wg
