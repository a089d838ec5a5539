# fmt as a library of our own, compiled once per build from Debian's headers (which ship no static
# library). Header-only fmt compiles its whole formatting core into every file that formats: about
# two thirds of such a file's compile time in a sanitizer build.
function(sivex_fmt_library target)
  add_library(${target} STATIC ${PROJECT_SOURCE_DIR}/core/fmt/format.cpp)
  target_include_directories(${target} SYSTEM PUBLIC
    $<TARGET_PROPERTY:fmt::fmt-header-only,INTERFACE_INCLUDE_DIRECTORIES>)
endfunction()
