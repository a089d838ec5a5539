// Log filter parsing and the line format.
#include "sivex/core/log.hpp"

#include <cctype>
#include <cstdlib>
#include <ctime>

#include "sivex/core/output.hpp"
#include "sivex/core/utf8.hpp"

namespace sivex::log {
namespace {

Filter g_filter = Filter::parse_or_info("info");

// Level names are matched without regard to case, as directive syntax does
// elsewhere: an operator's "INFO" must not silence everything as an unknown target.
std::optional<Level> parse_level(std::string_view s) {
    auto is = [s](std::string_view name) {
        if (s.size() != name.size()) return false;
        for (std::size_t i = 0; i < s.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(s[i])) != name[i]) return false;
        return true;
    };
    if (is("error")) return Level::Error;
    if (is("warn")) return Level::Warn;
    if (is("info")) return Level::Info;
    if (is("debug")) return Level::Debug;
    if (is("trace")) return Level::Trace;
    if (is("off")) return Level::Off;
    return std::nullopt;
}


const char* level_text(Level l) {
    switch (l) {
        case Level::Error: return "ERROR";
        case Level::Warn: return " WARN";
        case Level::Info: return " INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
        case Level::Off: break;
    }
    return "  OFF";
}

}  // namespace

Filter Filter::parse_or_info(std::string_view value) {
    Filter f;
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t comma = value.find(',', start);
        std::string_view piece =
            value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        start = comma == std::string_view::npos ? value.size() + 1 : comma + 1;
        // Surrounding blanks are tolerated, as in "sivex=debug, hyper=off".
        while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
        if (piece.empty()) continue;
        std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            // A bare word is a level, or else a target that admits every level.
            if (auto l = parse_level(piece)) f.directives_.push_back({"", *l});
            else f.directives_.push_back({std::string(piece), Level::Trace});
            continue;
        }
        std::string_view target = piece.substr(0, eq);
        std::string_view level = piece.substr(eq + 1);
        auto l = parse_level(level);
        if (!l || target.empty() || level.find('=') != std::string_view::npos) return parse_or_info("info");
        f.directives_.push_back({std::string(target), *l});
    }
    return f;
}

Filter Filter::from_env_value(std::optional<std::string_view> value) {
    if (!value || !valid_utf8(*value)) return parse_or_info("info");
    return parse_or_info(*value);
}

Level Filter::max_level(std::string_view target) const {
    // The most specific (longest) matching target wins; later directives win ties.
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        if (!target.starts_with(d.target)) continue;
        if (!best || d.target.size() >= best->target.size()) best = &d;
    }
    return best ? best->level : Level::Off;
}

std::string quoted(std::string_view text) { return quoted_text(text); }

void install(Filter filter) { g_filter = std::move(filter); }

void install_from_env() {
    const char* v = std::getenv(kFilterVariable);
    install(Filter::from_env_value(v ? std::optional<std::string_view>(v) : std::nullopt));
}

bool enabled(Level level, std::string_view target) { return g_filter.admits(level, target); }

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields) {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::tm tm{};
    ::gmtime_r(&ts.tv_sec, &tm);
    std::string line = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} {}: {}",
                                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                   tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000, level_text(level),
                                   target, safe_text(message));
    // Values that a caller forgot to escape still cannot break the line or reach the terminal
    // raw; escaped text passes unchanged.
    for (const auto& f : fields) {
        line += ' ';
        line += f.name;
        line += '=';
        line += safe_text(f.value);
    }
    line += '\n';
    return line;
}

void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields) {
    out::write_stdout(format_line(level, target, message, fields));
}

}  // namespace sivex::log
