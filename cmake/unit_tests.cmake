# A GoogleTest executable whose cases are unit tests, and the `unit_tests` target that builds
# all of them with what they run: the sanitizer and router builds need only these.
add_custom_target(unit_tests)
function(sivex_unit_tests target)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)
  add_dependencies(unit_tests ${target})
  # A test executable's files share their heavy headers (Asio, GoogleTest): compiled a few at a
  # time as one unit they build in about half the time, which the slow stages (sanitizers, the
  # router build under emulation) feel on a 2-core machine.
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 6)
  if(SIVEX_TESTS_LINK_PLAIN)
    set_target_properties(${target} PROPERTIES INTERPROCEDURAL_OPTIMIZATION OFF)
    target_link_options(${target} PRIVATE -fno-lto)
  endif()
endfunction()
