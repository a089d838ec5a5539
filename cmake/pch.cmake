# Precompiled headers (SIVEX_PCH): nearly every file includes Asio with coroutines, fmt, protobuf's
# runtime or GoogleTest. A build precompiles two sets once (one for programs and libraries, one
# with GoogleTest for the tests) and every target whose flags match reuses them; a target with
# flags of its own compiles without them.
#
# No <iostream> for the libraries: forcing it into every file would add its initialiser to each.
set(SIVEX_PCH_HEADERS
  <algorithm> <array> <chrono> <cstddef> <cstdint> <deque> <expected> <filesystem> <functional>
  <map> <memory> <optional> <set> <span> <string> <string_view> <system_error> <utility> <variant>
  <vector>
  <fmt/format.h>
  <boost/asio/any_io_executor.hpp> <boost/asio/as_tuple.hpp> <boost/asio/awaitable.hpp>
  <boost/asio/bind_cancellation_slot.hpp> <boost/asio/cancellation_signal.hpp>
  <boost/asio/co_spawn.hpp> <boost/asio/detached.hpp> <boost/asio/experimental/awaitable_operators.hpp>
  <boost/asio/io_context.hpp> <boost/asio/ip/tcp.hpp> <boost/asio/ip/udp.hpp>
  <boost/asio/posix/stream_descriptor.hpp> <boost/asio/post.hpp> <boost/asio/read.hpp>
  <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>
  <boost/asio/write.hpp> <boost/system/system_error.hpp>
  <google/protobuf/arena.h> <google/protobuf/generated_message_util.h> <google/protobuf/io/coded_stream.h>
  <google/protobuf/message_lite.h> <google/protobuf/repeated_field.h>)

# Every target defined in DIR and below.
function(_sivex_targets_below dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _sivex_targets_below(${sub} below)
    list(APPEND found ${below})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Call last in a directory: gives every C++ library and program below it the precompiled headers.
# USAGE names what the headers need on the include path (as the libraries link it); EXCLUDE the
# targets that USAGE itself builds.
function(sivex_precompile_headers)
  if(NOT SIVEX_PCH)
    return()
  endif()
  cmake_parse_arguments(PARSE_ARGV 0 ARG "" "" "USAGE;EXCLUDE")
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/sivex_pch_stub.cpp)
  file(CONFIGURE OUTPUT ${stub} CONTENT "// precompiled headers only\n")
  add_library(sivex_pch OBJECT ${stub})
  target_link_libraries(sivex_pch PRIVATE ${ARG_USAGE})
  target_precompile_headers(sivex_pch PRIVATE ${SIVEX_PCH_HEADERS})
  set(donors sivex_pch)
  if(TARGET GTest::gtest)
    add_library(sivex_pch_test OBJECT ${stub})
    target_link_libraries(sivex_pch_test PRIVATE ${ARG_USAGE} GTest::gtest)
    target_precompile_headers(sivex_pch_test PRIVATE ${SIVEX_PCH_HEADERS} <gtest/gtest.h>)
    list(APPEND donors sivex_pch_test)
  endif()
  get_target_property(options sivex_pch COMPILE_OPTIONS)

  _sivex_targets_below(${CMAKE_CURRENT_SOURCE_DIR} targets)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|OBJECT_LIBRARY)$"
       OR target IN_LIST donors OR target IN_LIST ARG_EXCLUDE)
      continue()
    endif()
    get_target_property(target_options ${target} COMPILE_OPTIONS)
    if(NOT "${target_options}" STREQUAL "${options}")
      continue()
    endif()
    get_target_property(links ${target} LINK_LIBRARIES)
    if(TARGET sivex_pch_test AND links MATCHES "GTest::")
      target_precompile_headers(${target} REUSE_FROM sivex_pch_test)
    else()
      target_precompile_headers(${target} REUSE_FROM sivex_pch)
    endif()
  endforeach()
endfunction()
