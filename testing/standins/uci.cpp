// Test stand-in for OpenWrt's `uci`: committed files plus a staged delta.
//
// Behaves like the router's tool as far as sivex relies on it:
//   uci [-q] [-c CONFDIR] [-P SAVEDIR] get|set|add_list|del_list|delete|add|show|changes|commit|revert|batch ...
//   - reads (get, show) see the committed configuration with the staged delta applied;
//   - set/add_list/del_list/delete/add only stage; commit PKG merges the delta;
//   - a missing entry exits 1 ("uci: Entry not found", silent with -q);
//   - `add PKG TYPE` prints the new anonymous section's name;
//   - `-h` (or any unknown option) prints usage and exits 0.
//
// Storage (inspectable by tests): CONFDIR (from -c, else $UCI_STANDIN_DIR) holds
// one file per package in uci's own text format; the delta lives in SAVEDIR
// (from -P, else CONFDIR/.staged), one tab-separated operation per line; every
// invocation is appended as a JSON argv line to CONFDIR/.log. A "reboot" is
// removing CONFDIR/.staged.
//
// Test knobs:
//   UCI_STANDIN_FAIL=REGEX   fail without effect when the blank-joined
//                            arguments (options included), or a line of a
//                            batch, match REGEX: exit UCI_STANDIN_FAIL_STATUS
//                            (default 1) after printing UCI_STANDIN_FAIL_TEXT
//                            (a failing batch line is reported, the rest run);
//   UCI_STANDIN_KILL=REGEX   SIGKILL the calling process when they match;
//   UCI_STANDIN_KILL_WHEN=before|after  kill before the command takes effect
//                            (default) or after it took effect;
//   UCI_STANDIN_ADD_EMPTY=1  `add` prints nothing (and adds nothing).
//
// Written in C++ rather than a script because tests run it hundreds of times.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Printed to stderr for an unknown command (status 255), and for an unknown option or a missing
// command (status 0).
const char* kUsage =
    "Usage: uci [<options>] <command> [<arguments>]\n\n"
    "Commands:\n"
    "\tshow     [<config>[.<section>[.<option>]]]\n"
    "\tchanges  [<config>]\n"
    "\tcommit   [<config>]\n"
    "\tadd      <config> <section-type>\n"
    "\tget      <config>.<section>[.<option>]\n"
    "\tset      <config>.<section>[.<option>]=<value>\n"
    "\tdelete   <config>.<section>[.<option>]\n"
    "\tadd_list <config>.<section>.<option>=<string>\n"
    "\tdel_list <config>.<section>.<option>=<string>\n"
    "\trevert   <config>[.<section>[.<option>]]\n";

// Thrown from the command functions and caught in dispatch. Each becomes exit status 1 and prints
// its message unless -q was given.
struct NotFound {};
struct BadArgs {};

// values keeps file order. A list gains one value per list line; a plain option holds exactly one.
struct Option {
    std::string name;
    bool is_list = false;
    std::vector<std::string> values;  // one value unless is_list
};

// Anonymous sections have no name in the file. Store::committed names them by position, and add
// gives new ones a cfg name.
struct Section {
    std::string name;
    std::string type;
    bool anon = false;
    std::vector<Option> opts;

    // The returned pointer points into opts, so any push_back or erase on opts invalidates it.
    Option* find(const std::string& n) {
        for (auto& o : opts)
            if (o.name == n) return &o;
        return nullptr;
    }
    void erase(const std::string& n) {
        std::erase_if(opts, [&](const Option& o) { return o.name == n; });
    }
};

using Package = std::vector<Section>;

// One staged operation. kind is add, set_section, set, add_list, del_list or delete; for add,
// option carries the section type. has_option separates an option delete from a section delete.
struct Op {
    std::string kind, section, option, value;  // option "" means none
    bool has_option = false;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Shell-like words: blanks separate, '...' literal, "..." with backslash escapes,
// a backslash escapes the next character, '#' starting a word ends the line.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    std::string cur;
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            if (in_word) out.push_back(cur), cur.clear(), in_word = false;
        } else if (c == '#' && !in_word) {
            break;
        } else if (c == '\'') {
            in_word = true;
            auto end = line.find('\'', i + 1);
            // An unclosed single quote takes the rest of the line, newlines joined by
            // parse_package included.
            if (end == std::string::npos) end = line.size();
            cur += line.substr(i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            in_word = true;
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                // Inside double quotes a backslash keeps the next character as it is: \n gives n,
                // not a newline.
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                cur += line[i];
            }
        } else if (c == '\\' && i + 1 < line.size()) {
            in_word = true;
            cur += line[++i];
        } else {
            in_word = true;
            cur += c;
        }
    }
    if (in_word) out.push_back(cur);
    return out;
}

// Whether a line ends inside a single-quoted value: format_package writes a value's
// newline as it is, so such a value goes on in the next line.
// Scans as words() does: a '#' starting a word ends the line.
bool quote_open(const std::string& line) {
    bool open = false, in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == '\'') open = !open;
        else if (open) continue;
        else if (c == '#' && !in_word) return false;
        else if (c == '\\') ++i;
        // A backslash outside quotes skips the next character, so in 'it'\''s' the escaped quote
        // does not toggle. The quotes pair up and the result is false.
        in_word = open || (c != ' ' && c != '\t' && c != '\r');
    }
    return open;
}

// Lines other than config, option and list are skipped, as are option lines before the first
// config. An option line replaces an earlier option of that name. A list line appends to an
// existing list of that name but replaces a plain option.
Package parse_package(const std::string& text) {
    Package secs;
    std::istringstream in(text);
    std::string line, more;
    while (std::getline(in, line)) {
        while (quote_open(line) && std::getline(in, more)) line += "\n" + more;
        auto w = words(line);
        if (w.empty()) continue;
        if (w[0] == "config" && w.size() >= 2) {
            Section s;
            s.type = w[1];
            // A config line with only a type is anonymous; Store::committed assigns its name
            // later.
            s.anon = w.size() < 3;
            if (!s.anon) s.name = w[2];
            secs.push_back(std::move(s));
        } else if ((w[0] == "option" || w[0] == "list") && w.size() >= 3 && !secs.empty()) {
            Section& s = secs.back();
            bool list = w[0] == "list";
            Option* o = s.find(w[1]);
            if (!o || !list || !o->is_list) {
                // erase can move the other options, so the new option is taken from back() rather
                // than through the old pointer.
                if (o) s.erase(w[1]);
                s.opts.push_back(Option{w[1], list, {}});
                o = &s.opts.back();
            }
            o->values.push_back(w[2]);
        }
    }
    return secs;
}

// Each embedded quote is written as '\'' so that words() reads it back. A newline is kept as is,
// which is why parse_package joins lines while a quote is open.
std::string quote(const std::string& v) {
    std::string out = "'";
    for (char c : v) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string format_package(const Package& secs) {
    std::string out;
    for (const auto& s : secs) {
        // Anonymous sections are written without a name, so their positional name is rebuilt on
        // the next load.
        out += "config " + s.type + (s.anon ? "" : " " + quote(s.name)) + "\n";
        for (const auto& o : s.opts)
            for (const auto& v : o.values) out += std::string(o.is_list ? "\tlist " : "\toption ") + o.name + " " + quote(v) + "\n";
        out += "\n";
    }
    if (!out.empty()) out.pop_back();  // sections are separated, not followed, by a blank line
    return out;
}

// Escapes backslash, tab and newline, so a field cannot split the tab-separated,
// one-operation-per-line delta file.
std::string escape_field(const std::string& v) {
    std::string out;
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '\t') out += "\\t";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

std::string unescape_field(const std::string& v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Any other escaped character stands for itself; a lone trailing backslash is kept as it
        // is.
        if (v[i] == '\\' && i + 1 < v.size()) {
            char n = v[++i];
            out += n == 't' ? '\t' : n == 'n' ? '\n' : n;
        } else {
            out += v[i];
        }
    }
    return out;
}

// @type[i] counts only sections of that type, and a negative i counts from the end. With three
// interface sections, @interface[-1] is the third and @interface[3] is not found. Any other ref is
// compared with section names, including the names given to anonymous sections.
Section* find_section(Package& secs, const std::string& ref) {
    // Static, so the pattern is compiled once per process.
    static const std::regex typed(R"(@([A-Za-z0-9_]+)\[(-?\d+)\])");
    std::smatch m;
    if (std::regex_match(ref, m, typed)) {
        std::vector<Section*> of_type;
        for (auto& s : secs)
            if (s.type == m[1].str()) of_type.push_back(&s);
        long i = std::stol(m[2].str());
        long n = static_cast<long>(of_type.size());
        if (i < 0) i += n;
        if (i < 0 || i >= n) return nullptr;
        return of_type[static_cast<std::size_t>(i)];
    }
    for (auto& s : secs)
        if (s.name == ref) return &s;
    return nullptr;
}

// Replays one staged operation on a loaded package. If the section it names no longer exists, the
// operation is silently dropped, except add and set_section, which create one.
void apply_op(Package& secs, const Op& op) {
    if (op.kind == "add") {
        secs.push_back(Section{op.section, op.option, true, {}});  // option field carries the type
        return;
    }
    Section* sec = find_section(secs, op.section);
    if (op.kind == "set_section") {
        // On an existing section only the type changes; its options stay.
        if (!sec) secs.push_back(Section{op.section, op.value, false, {}});
        else sec->type = op.value;
        return;
    }
    if (!sec) return;
    if (op.kind == "set") {
        // set removes an option of that name whether plain or list, so it turns a list back into
        // one plain value.
        sec->erase(op.option);
        sec->opts.push_back(Option{op.option, false, {op.value}});
    } else if (op.kind == "add_list") {
        // add_list on a plain option turns it into a list that keeps its old value first.
        Option* o = sec->find(op.option);
        if (!o) {
            sec->opts.push_back(Option{op.option, true, {}});
            o = &sec->opts.back();
        }
        o->is_list = true;
        o->values.push_back(op.value);
    } else if (op.kind == "del_list") {
        Option* o = sec->find(op.option);
        if (!o) return;
        // Removes every equal value; a list left empty is removed altogether.
        std::erase(o->values, op.value);
        if (o->values.empty()) sec->erase(op.option);
    } else if (op.kind == "delete") {
        if (!op.has_option) {
            // sec points into secs, so the section is matched by address rather than by name.
            std::erase_if(secs, [&](const Section& s) { return &s == sec; });
        } else {
            sec->erase(op.option);
        }
    }
}

// Works on one package at a time across two directories: committed files in conf_ and append-only
// deltas in save_. load replays the delta on the committed text, commands append through stage,
// and commit writes the merged result and then drops the delta.
class Store {
public:
    Store(fs::path conf, fs::path save) : conf_(std::move(conf)), save_(std::move(save)) {}

    std::optional<Package> committed(const std::string& pkg) const {
        if (!fs::exists(conf_ / pkg)) return std::nullopt;
        Package secs = parse_package(read_file(conf_ / pkg));
        // Anonymous sections get stable internal names from their position.
        char buf[32];
        for (std::size_t i = 0; i < secs.size(); ++i)
            if (secs[i].anon) {
                // cfga0 followed by four hex digits of the position: the section at index 2 is
                // cfga00002. The names are recomputed on each load, and staged operations refer to
                // sections by them.
                std::snprintf(buf, sizeof buf, "cfga0%04zx", i);
                secs[i].name = buf;
            }
        return secs;
    }

    std::vector<Op> delta(const std::string& pkg) const {
        std::vector<Op> ops;
        if (!fs::exists(save_ / pkg)) return ops;
        std::istringstream in(read_file(save_ / pkg));
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            std::vector<std::string> f;
            std::size_t at = 0;
            while (true) {
                // Splits at every tab; when no tab is left, substr takes the rest of the line.
                auto tab = line.find('\t', at);
                f.push_back(unescape_field(line.substr(at, tab - at)));
                if (tab == std::string::npos) break;
                at = tab + 1;
            }
            // Pads a short line with empty fields, so has_option is true only when the fifth field
            // is exactly "1".
            f.resize(5);
            ops.push_back(Op{f[0], f[1], f[2], f[3], f[4] == "1"});
        }
        return ops;
    }

    // Empty only when the package has neither a file nor staged operations. A delta alone starts
    // from an empty package, which is how set on a new package creates it.
    std::optional<Package> load(const std::string& pkg) const {
        auto secs = committed(pkg);
        auto ops = delta(pkg);
        if (!secs) {
            if (ops.empty()) return std::nullopt;
            secs.emplace();
        }
        for (const auto& op : ops) apply_op(*secs, op);
        return secs;
    }

    void stage(const std::string& pkg, const Op& op) const {
        // Creates the save directory on first use, then appends, so operations keep the order they
        // were staged in.
        fs::create_directories(save_);
        std::ofstream out(save_ / pkg, std::ios::app);
        out << escape_field(op.kind) << '\t' << escape_field(op.section) << '\t' << escape_field(op.option) << '\t'
            << escape_field(op.value) << '\t' << (op.has_option ? "1" : "0") << '\n';
    }

    void commit(const std::string& pkg) const {
        auto secs = load(pkg);
        if (!secs) return;
        // The leading dot keeps the temporary out of packages().
        fs::path tmp = conf_ / ("." + pkg + ".tmp");
        std::ofstream(tmp, std::ios::binary) << format_package(*secs);
        // The rename replaces the package file in one step, so a reader sees either the old or the
        // new text. The delta is removed only after the rename.
        fs::rename(tmp, conf_ / pkg);
        revert(pkg);
    }

    void revert(const std::string& pkg) const {
        std::error_code ec;
        fs::remove(save_ / pkg, ec);
    }

    // The union of both directories, sorted and deduplicated by the set. Regular files starting
    // with '.' are skipped, which hides .log, .lock and commit temporaries.
    std::vector<std::string> packages() const {
        std::set<std::string> names;
        for (const auto& d : {conf_, save_}) {
            std::error_code ec;
            if (!fs::is_directory(d, ec)) continue;
            for (const auto& e : fs::directory_iterator(d))
                if (e.is_regular_file() && !e.path().filename().string().starts_with("."))
                    names.insert(e.path().filename().string());
        }
        return {names.begin(), names.end()};
    }

private:
    fs::path conf_, save_;
};

struct Key {
    std::string pkg, section;
    std::optional<std::string> option, value;
};

Key split_key(const std::string& arg, bool with_value) {
    Key k;
    std::string key = arg;
    if (with_value) {
        auto eq = key.find('=');
        if (eq == std::string::npos) throw BadArgs{};
        k.value = key.substr(eq + 1);
        key.resize(eq);
    }
    auto d1 = key.find('.');
    if (d1 == std::string::npos || d1 == 0) throw BadArgs{};
    k.pkg = key.substr(0, d1);
    auto d2 = key.find('.', d1 + 1);
    k.section = key.substr(d1 + 1, d2 == std::string::npos ? std::string::npos : d2 - d1 - 1);
    if (k.section.empty()) throw BadArgs{};
    if (d2 != std::string::npos) k.option = key.substr(d2 + 1);
    return k;
}

// The returned Section points into the caller's holder, so it stays valid only while that Package
// lives unchanged.
std::pair<Package, Section*> resolve(const Store& store, const Key& k, Package& holder) {
    auto secs = store.load(k.pkg);
    if (!secs) throw NotFound{};
    holder = std::move(*secs);
    Section* sec = find_section(holder, k.section);
    if (!sec) throw NotFound{};
    return {Package{}, sec};
}

// An empty value counts too, so an empty list element prints as ''.
bool has_space(const std::string& v) { return v.empty() || v.find_first_of(" \t\n") != std::string::npos; }

// Without an option, prints the section type. List values are joined with spaces and quoted only
// when they hold blanks or are empty: a and "b c" print as a 'b c'. A plain option prints
// unquoted.
void cmd_get(const Store& store, const std::vector<std::string>& a) {
    Key k = split_key(a[0], false);
    Package p;
    Section* sec = resolve(store, k, p).second;
    if (!k.option) {
        std::cout << sec->type << "\n";
        return;
    }
    Option* o = sec->find(*k.option);
    if (!o) throw NotFound{};
    std::string out;
    for (std::size_t i = 0; i < o->values.size(); ++i) {
        if (i) out += " ";
        out += o->is_list && has_space(o->values[i]) ? quote(o->values[i]) : o->values[i];
    }
    std::cout << out << "\n";
}

void cmd_set(const Store& store, const std::vector<std::string>& a) {
    Key k = split_key(a[0], true);
    if (!k.option) {
        // Setting a section needs no existing package or section; apply_op creates the section or
        // changes its type.
        store.stage(k.pkg, Op{"set_section", k.section, "", *k.value, false});
        return;
    }
    Package p;
    Section* sec = resolve(store, k, p).second;
    // Stages the resolved name rather than the given ref, so an @type[i] ref stays bound to the
    // section it meant when staged.
    store.stage(k.pkg, Op{"set", sec->name, *k.option, *k.value, true});
}

void cmd_list(const Store& store, const std::vector<std::string>& a, const std::string& kind) {
    Key k = split_key(a[0], true);
    if (!k.option) throw BadArgs{};
    Package p;
    Section* sec = resolve(store, k, p).second;
    // A missing option is an error for del_list. A value that is missing is still staged and does
    // nothing when replayed.
    if (kind == "del_list" && !sec->find(*k.option)) throw NotFound{};
    store.stage(k.pkg, Op{kind, sec->name, *k.option, *k.value, true});
}

void cmd_delete(const Store& store, const std::vector<std::string>& a) {
    Key k = split_key(a[0], false);
    Package p;
    Section* sec = resolve(store, k, p).second;
    if (k.option && !sec->find(*k.option)) throw NotFound{};
    // The fifth field tells a section delete from an option delete.
    store.stage(k.pkg, Op{"delete", sec->name, k.option.value_or(""), "", k.option.has_value()});
}

void cmd_add(const Store& store, const std::vector<std::string>& a) {
    if (a.size() != 2) throw BadArgs{};
    // With this variable set, nothing is staged or printed and the status stays 0.
    if (std::getenv("UCI_STANDIN_ADD_EMPTY")) return;
    Package secs = store.load(a[0]).value_or(Package{});
    std::set<std::string> taken;
    for (const auto& s : secs) taken.insert(s.name);
    // The search starts at the section count plus one and steps past taken names: with two
    // sections it tries cfg000003 first.
    std::size_t n = secs.size() + 1;
    char buf[32];
    while (true) {
        std::snprintf(buf, sizeof buf, "cfg%06zx", n);
        if (!taken.contains(buf)) break;
        ++n;
    }
    // The type travels in the option field, as apply_op expects for add.
    store.stage(a[0], Op{"add", buf, a[1], "", false});
    std::cout << buf << "\n";
}

// An argument limits output to its package and, after a dot, to a section and option. NotFound is
// thrown only when an argument was given and nothing was printed; a bare show of nothing prints
// nothing with status 0.
void cmd_show(const Store& store, const std::vector<std::string>& a) {
    std::vector<std::string> pkgs;
    std::optional<std::string> want_sec, want_opt;
    if (a.empty()) {
        pkgs = store.packages();
    } else {
        auto dot = a[0].find('.');
        pkgs.push_back(a[0].substr(0, dot));
        if (dot != std::string::npos) {
            Key k = split_key(a[0], false);
            want_sec = k.section;
            want_opt = k.option;
        }
    }
    bool found = false;
    for (const auto& pkg : pkgs) {
        auto secs = store.load(pkg);
        if (!secs) continue;
        Section* wanted = want_sec ? find_section(*secs, *want_sec) : nullptr;
        std::map<std::string, int> counts;
        for (auto& s : *secs) {
            // Counted before the filter, so an anonymous section's @type[idx] matches its position
            // among all sections of its type.
            int idx = counts[s.type]++;
            std::string ref = s.anon ? "@" + s.type + "[" + std::to_string(idx) + "]" : s.name;
            if (want_sec && &s != wanted) continue;
            // With an option filter, the section's own line is left out and only matching options
            // print.
            if (!want_opt) {
                std::cout << pkg << "." << ref << "=" << s.type << "\n";
                found = true;
            }
            for (const auto& o : s.opts) {
                if (want_opt && o.name != *want_opt) continue;
                std::cout << pkg << "." << ref << "." << o.name << "=";
                for (std::size_t i = 0; i < o.values.size(); ++i) std::cout << (i ? " " : "") << quote(o.values[i]);
                std::cout << "\n";
                found = true;
            }
        }
    }
    if (!a.empty() && !found) throw NotFound{};
}

// Lists the raw delta in staged order, not the merged result, so operations that do nothing on
// replay still appear.
void cmd_changes(const Store& store, const std::vector<std::string>& a) {
    std::vector<std::string> pkgs = a.empty() ? store.packages() : std::vector<std::string>{a[0]};
    for (const auto& pkg : pkgs)
        for (const auto& op : store.delta(pkg)) {
            std::string base = pkg + "." + op.section;
            if (op.kind == "add") std::cout << base << "=" << op.option << "\n";
            else if (op.kind == "set_section") std::cout << base << "=" << op.value << "\n";
            else if (op.kind == "set") std::cout << base << "." << op.option << "=" << quote(op.value) << "\n";
            else if (op.kind == "add_list") std::cout << base << "." << op.option << "+=" << quote(op.value) << "\n";
            else if (op.kind == "del_list") std::cout << base << "." << op.option << "-=" << quote(op.value) << "\n";
            else if (op.kind == "delete") std::cout << "-" << base << (op.has_option ? "." + op.option : "") << "\n";
        }
}

std::string json_string(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
        else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else out += static_cast<char>(c);
    }
    return out + "\"";
}

bool matches(const char* env, const std::string& text) {
    const char* pattern = std::getenv(env);
    // An unset or empty pattern never matches; the pattern is compiled again on each call.
    return pattern && *pattern && std::regex_search(text, std::regex(pattern));
}


bool kill_after() {
    const char* when = std::getenv("UCI_STANDIN_KILL_WHEN");
    return when && std::string(when) == "after";
}

// The failure a test asked for: UCI_STANDIN_FAIL_TEXT on stderr, exit UCI_STANDIN_FAIL_STATUS (1).
int fail_on_cue() {
    if (const char* text = std::getenv("UCI_STANDIN_FAIL_TEXT")) std::cerr << text << "\n";
    const char* status = std::getenv("UCI_STANDIN_FAIL_STATUS");
    // std::atoi gives 0 for text that is not a number.
    return status ? std::atoi(status) : 1;
}

// Returns 0, 1 for NotFound or BadArgs, or 255 for an unknown command. The one-argument commands
// are checked here because their functions read a[0] directly.
int dispatch(const Store& store, const std::vector<std::string>& rest, bool quiet) {
    const std::string cmd = rest[0];
    std::vector<std::string> a(rest.begin() + 1, rest.end());
    const std::set<std::string> one_arg{"get", "set", "add_list", "del_list", "delete", "revert"};
    int status = 0;
    try {
        if (one_arg.contains(cmd) && a.empty()) throw BadArgs{};
        if (cmd == "get") cmd_get(store, a);
        else if (cmd == "set") cmd_set(store, a);
        else if (cmd == "add_list" || cmd == "del_list") cmd_list(store, a, cmd);
        else if (cmd == "delete") cmd_delete(store, a);
        else if (cmd == "add") cmd_add(store, a);
        else if (cmd == "show") cmd_show(store, a);
        else if (cmd == "changes") cmd_changes(store, a);
        else if (cmd == "commit") {
            // With no argument, commits every package that has a file or a delta.
            for (const auto& pkg : a.empty() ? store.packages() : std::vector<std::string>{a[0]}) store.commit(pkg);
        } else if (cmd == "revert") store.revert(a[0].substr(0, a[0].find('.')));
        else {
            std::cerr << kUsage;
            status = 255;
        }
    } catch (const NotFound&) {
        if (!quiet) std::cerr << "uci: Entry not found\n";
        status = 1;
    } catch (const BadArgs&) {
        if (!quiet) std::cerr << "uci: Invalid argument\n";
        status = 1;
    }
    return status;
}

// "uci batch": one command per line of stdin, each seeing the ones before it. As
// the router's uci does, a bad line is reported on stderr and the rest still run;
// the exit status stays 0. The knobs apply to each line's words too.
int batch(const Store& store, bool quiet) {
    std::string line;
    while (std::getline(std::cin, line)) {
        auto w = words(line);
        if (w.empty()) continue;
        std::string joined;
        for (const auto& a : w) joined += (joined.empty() ? "" : " ") + a;
        // A matching line is reported and skipped, and its status is ignored, as is the status of
        // any dispatched line.
        if (matches("UCI_STANDIN_FAIL", joined)) {
            fail_on_cue();
            continue;
        }
        const bool kill_now = matches("UCI_STANDIN_KILL", joined);
        // Killed before the line takes effect: the parent is killed and the process exits without
        // running it.
        if (kill_now && !kill_after()) ::kill(::getppid(), SIGKILL), std::exit(1);
        dispatch(store, w, quiet);
        // Flushes the line's output before a possible kill, so it is written first.
        std::cout.flush();
        if (kill_now) ::kill(::getppid(), SIGKILL), std::exit(1);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const char* env_dir = std::getenv("UCI_STANDIN_DIR");
    std::string confdir = env_dir ? env_dir : "";
    std::string savedir;
    bool quiet = false;
    std::size_t i = 0;
    // Options are read up to the first word that does not start with '-'. -p sets the save
    // directory just as -P does, and the listed flags are accepted and ignored.
    for (; i < args.size() && args[i].starts_with("-"); ++i) {
        const std::string& opt = args[i];
        if (opt == "-q") {
            quiet = true;
        } else if ((opt == "-c" || opt == "-P" || opt == "-p") && i + 1 < args.size()) {
            (opt == "-c" ? confdir : savedir) = args[++i];
        } else if (opt == "-s" || opt == "-S" || opt == "-n" || opt == "-N" || opt == "-X" || opt == "-m" ||
                   opt == "-L") {
        } else {
            // Also reached by -c, -P or -p with no value after them, before anything is logged or
            // locked.
            std::cerr << kUsage;
            return 0;
        }
    }
    std::vector<std::string> rest(args.begin() + static_cast<long>(i), args.end());
    if (confdir.empty()) {
        std::cerr << "uci stand-in: set UCI_STANDIN_DIR or pass -c\n";
        return 1;
    }
    fs::create_directories(confdir);
    // Without -P or -p the delta lives under CONFDIR/.staged, so removing that directory drops all
    // staged changes.
    Store store(confdir, savedir.empty() ? fs::path(confdir) / ".staged" : fs::path(savedir));

    // joined includes the options and is what the failure and kill patterns are matched against.
    // log becomes a JSON array whose first element is uci.
    std::string joined, log = "[\"uci\"";
    for (const auto& a : args) {
        joined += (joined.empty() ? "" : " ") + a;
        log += ", " + json_string(a);
    }
    // An exclusive lock on CONFDIR/.lock serializes concurrent calls for the rest of the process,
    // batch included; closing the descriptor at exit releases it. If the open fails, the call runs
    // without the lock.
    int lock = ::open((fs::path(confdir) / ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    // Logged while holding the lock, so lines from parallel calls do not mix, and before the
    // failure and kill checks, so those calls are logged too.
    std::ofstream(fs::path(confdir) / ".log", std::ios::app) << log << "]\n";

    // A matching command line fails before anything is staged or printed.
    if (matches("UCI_STANDIN_FAIL", joined)) return fail_on_cue();
    const bool kill_now = matches("UCI_STANDIN_KILL", joined);
    if (kill_now && !kill_after()) {
        ::kill(::getppid(), SIGKILL);
        return 1;
    }
    // No command prints usage with status 0, after the call was logged.
    if (rest.empty()) {
        std::cerr << kUsage;
        return 0;
    }
    int status = 0;
    if (rest[0] == "batch") {
        status = batch(store, quiet);
    } else {
        status = dispatch(store, rest, quiet);
    }
    // Output is flushed before an after-effect kill, so the parent's pipe has received it.
    std::cout.flush();
    // With kill-after, the parent dies once the command has taken effect, and this process still
    // exits with the command's status.
    if (kill_now) ::kill(::getppid(), SIGKILL);
    return status;
}
