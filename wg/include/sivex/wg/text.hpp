// Program output is read with core's UTF-8 helpers, named here for wg's callers.
#pragma once

#include "sivex/core/utf8.hpp"

namespace sivex::wg {
using sivex::lossy_utf8;
using sivex::split_ws;
using sivex::trim_ws;
}  // namespace sivex::wg
