// The single writer behind standard output: command output and log lines go
// through it so that lines never interleave, each flushed as it is written.
#pragma once

#include <string_view>

#include <fmt/format.h>

namespace sivex::out {

void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

template <class... Args>
void print(fmt::format_string<Args...> f, Args&&... args) {
    write_stdout(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace sivex::out
