// The service installer's pieces: the three built-in texts, the safe file write
// and the systemctl runs that the service actions are made of.
#pragma once

#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "sivex/core/error.hpp"
#include "sivex/wg/command.hpp"

namespace sivex::cli::service {

inline constexpr const char* kWrapperPath = "/usr/lib/sivex/sivex-start";
inline constexpr const char* kWrapperDir = "/usr/lib/sivex";
inline constexpr const char* kUnitPath = "/etc/systemd/system/sivex.service";
inline constexpr const char* kUnitName = "sivex.service";
inline constexpr const char* kEnvPath = "/etc/sivex/sivex.env";
inline constexpr const char* kExpectedProgram = "/usr/bin/sivex";

// The start wrapper, the unit as installed from /usr/bin/sivex, and the
// environment-file template.
extern const std::string_view kWrapperText;
extern const std::string_view kUnitText;
extern const std::string_view kEnvTemplate;

// The unit for a program at `program`: the built-in text, with an
// Environment=SIVEX_BIN line first in [Service] when the program lives elsewhere.
// The path is written in systemd's quoting; a path that quoting cannot carry
// (control characters, invalid UTF-8) is refused.
Result<std::string> unit_text_for(const std::string& program);

// Puts `contents` at `path` with permission bits `mode`, creating the parent
// directories: a temporary file beside it, given its mode, synced and renamed
// into place. Whatever was at `path`, a symbolic link included, is replaced and
// never followed.
Result<void> write_file_with_mode(const std::string& path, std::string_view contents, mode_t mode);

// How a run takes systemctl's answer that it does not know the unit (exit status 5, or
// "does not exist" / "not loaded" naming our unit).
enum class UnknownUnit { Failure, Done };

// systemctl with stdin closed and its output captured; an unsuccessful run is an
// error naming the arguments and carrying systemctl's own complaint.
boost::asio::awaitable<Result<void>> run_systemctl(wg::Runner& runner, std::vector<std::string> args,
                                                   UnknownUnit unknown = UnknownUnit::Failure);

// systemctl with the standard streams inherited; the process exit status to end
// with (0 when it succeeded, 3 when it was ended by a signal).
boost::asio::awaitable<Result<int>> systemctl_status(wg::Runner& runner, std::vector<std::string> args);

}  // namespace sivex::cli::service
