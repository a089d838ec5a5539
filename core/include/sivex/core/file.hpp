// Reading a whole small file (maps, state files) with the OS error on failure.
#pragma once

#include <string>

#include "sivex/core/error.hpp"

namespace sivex {

// The file's bytes, or "<OS text> (os error N)" (Error::os_error() gives N). The
// read buffer, and on failure the bytes read so far, are wiped.
Result<std::string> read_file(const std::string& path);

}  // namespace sivex
