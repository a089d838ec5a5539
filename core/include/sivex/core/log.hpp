// One log line per event on standard output, filtered by target prefix and level.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace sivex::log {

// The environment variable that holds the log filter directives.
inline constexpr const char* kFilterVariable = "SIVEX_LOG";

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

struct Directive {
    std::string target;  // empty: applies to every target
    Level level;
};

class Filter {
public:
    // Unset or unparsable → "info"; empty → nothing at all.
    static Filter from_env_value(std::optional<std::string_view> value);
    static Filter parse_or_info(std::string_view value);
    // The most verbose level admitted for a target (Off when nothing matches).
    Level max_level(std::string_view target) const;
    bool admits(Level level, std::string_view target) const {
        return level != Level::Off && level <= max_level(target);
    }

private:
    std::vector<Directive> directives_;
};

struct Field {
    std::string_view name;
    std::string value;

    Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
    Field(std::string_view n, std::string_view v) : name(n), value(v) {}
    Field(std::string_view n, const char* v) : name(n), value(v) {}
    Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Field(std::string_view n, T v) : name(n), value(fmt::format("{}", v)) {}
};

// A value that its event logs in debug form: quoted_text, in double quotes with escapes.
// Every message and value is written through safe_text (core/utf8.hpp).
std::string quoted(std::string_view text);

// Installs the process-wide filter; call once at start-up, before any event.
void install(Filter filter);
// Reads the filter variable from the environment and installs it.
void install_from_env();
bool enabled(Level level, std::string_view target);

// Formats one line (without writing it); exposed for tests.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::initializer_list<Field> fields);
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields);

// The fields are built before the level check: on per-datagram paths test
// enabled(Level::Trace, target) first so that a silenced event costs one branch.
inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    if (enabled(Level::Error, target)) emit(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    if (enabled(Level::Warn, target)) emit(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    if (enabled(Level::Info, target)) emit(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    if (enabled(Level::Debug, target)) emit(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    if (enabled(Level::Trace, target)) emit(Level::Trace, target, message, fields);
}

}  // namespace sivex::log
