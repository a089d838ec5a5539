# Firewall tests: uci mode against the uci stand-in, iptables mode and the ACL
# against real iptables in a private network namespace (root; skipped otherwise).
add_executable(firewall_tests
  ${CMAKE_CURRENT_LIST_DIR}/firewall_state_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firewall_uci_test.cpp
)
target_compile_definitions(firewall_tests PRIVATE
  SIVEX_STANDINS_DIR="${PROJECT_SOURCE_DIR}/testing/standins")
target_link_libraries(firewall_tests PRIVATE sivex_wg sivex_wg_fake GTest::gtest_main)
gtest_discover_tests(firewall_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS unit)
