// Reading a whole small file (maps, state files) and replacing one safely, with
// the OS error on failure.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "sivex/core/error.hpp"

namespace sivex {

// The file's bytes, or "<OS text> (os error N)" (Error::os_error() gives N). The
// read buffer, and on failure the bytes read so far, are wiped.
Result<std::string> read_file(const std::string& path);

// What may stand at the temporary name (and the directory) of a replacement.
enum class TempLinks {
    // A link at the temporary name makes the write fail (ELOOP); a regular file
    // left there by an earlier failed write is reused.
    Refuse,
    // Whatever holds the temporary name is removed and the file made afresh, and
    // the directory itself may not be a link: for directories that others can
    // write to.
    Replace,
};

struct ReplaceFileOptions {
    mode_t mode = 0600;     // set with fchmod, so the umask does not narrow it
    std::string temp_name = {};  // in the same directory; empty: the file's name + ".tmp"
    TempLinks links = TempLinks::Refuse;
};

// Replaces the file at `path` with `data` so that the name always shows the old
// or the new text in full, also across a power loss: a temporary file in the same
// directory (O_NOFOLLOW, close-on-exec), its mode set, written, flushed, renamed
// over the name, and the directory flushed. The directory must exist. On failure
// the temporary file is removed; the error is the OS error (os_error() gives it).
Result<void> replace_file(const std::filesystem::path& path, std::string_view data,
                          const ReplaceFileOptions& options = {});

}  // namespace sivex
