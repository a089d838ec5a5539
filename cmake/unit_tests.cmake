# A GoogleTest executable whose cases are unit tests, and the `unit_tests` target that builds
# all of them with what they run: the sanitizer and router builds need only these.
add_custom_target(unit_tests)
function(sivex_unit_tests target)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)
  add_dependencies(unit_tests ${target})
endfunction()
