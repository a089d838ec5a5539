# Firewall tests: uci mode against the uci stand-in, iptables mode and the ACL
# against real iptables in a private network namespace (root; skipped otherwise).
# The uci and "/etc/init.d/firewall" stand-ins, side by side in one directory
# that tests put first on PATH.
set(SIVEX_STANDINS_DIR ${CMAKE_BINARY_DIR}/standins)
add_executable(uci_standin ${PROJECT_SOURCE_DIR}/testing/standins/uci.cpp)
set_target_properties(uci_standin PROPERTIES OUTPUT_NAME uci RUNTIME_OUTPUT_DIRECTORY ${SIVEX_STANDINS_DIR})
file(COPY ${PROJECT_SOURCE_DIR}/testing/standins/firewall-init DESTINATION ${SIVEX_STANDINS_DIR})
# A fixture, not code under test: tests start it hundreds of times, and a
# sanitizer's start-up cost on each would dominate them.
foreach(prop COMPILE_OPTIONS LINK_OPTIONS)
  get_target_property(opts uci_standin ${prop})
  if(opts)
    list(REMOVE_ITEM opts -fsanitize=address,undefined -fno-omit-frame-pointer)
    set_target_properties(uci_standin PROPERTIES ${prop} "${opts}")
  endif()
endforeach()

add_executable(firewall_tests
  ${CMAKE_CURRENT_LIST_DIR}/firewall_state_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firewall_uci_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/firewall_iptables_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/acl_test.cpp
)
target_compile_definitions(firewall_tests PRIVATE SIVEX_STANDINS_DIR="${SIVEX_STANDINS_DIR}")
target_link_libraries(firewall_tests PRIVATE sivex_wg sivex_wg_fake GTest::gtest_main)
sivex_unit_tests(firewall_tests)

# Runs one firewall operation for real: for tests that kill and restart it, and
# for the namespace tests.
add_executable(firewall_driver ${CMAKE_CURRENT_LIST_DIR}/firewall_driver.cpp)
target_link_libraries(firewall_driver PRIVATE sivex_wg)
add_dependencies(firewall_tests uci_standin)

# Kill-and-restart runs of the driver: many processes each, so integration tests.
add_executable(firewall_crash_tests ${CMAKE_CURRENT_LIST_DIR}/firewall_crash_test.cpp)
target_compile_definitions(firewall_crash_tests PRIVATE SIVEX_STANDINS_DIR="${SIVEX_STANDINS_DIR}"
                           FIREWALL_DRIVER="$<TARGET_FILE:firewall_driver>")
target_link_libraries(firewall_crash_tests PRIVATE sivex_wg sivex_wg_fake GTest::gtest_main)
add_dependencies(firewall_crash_tests firewall_driver uci_standin)
gtest_discover_tests(firewall_crash_tests DISCOVERY_MODE PRE_TEST PROPERTIES LABELS integration TIMEOUT 120)

# End to end: the real program in network namespaces (testing/harness.sh).
foreach(name routes acl)
  add_test(NAME firewall_e2e_${name}
    COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/firewall_e2e_${name}.sh ${PROJECT_SOURCE_DIR}/testing/harness.sh
            $<TARGET_FILE:sivex>)
  set_tests_properties(firewall_e2e_${name} PROPERTIES LABELS integration TIMEOUT 90)
endforeach()

add_test(NAME firewall_e2e_uci
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/firewall_e2e_uci.sh ${PROJECT_SOURCE_DIR}/testing/harness.sh
          $<TARGET_FILE:sivex> ${SIVEX_STANDINS_DIR} ${CMAKE_CURRENT_LIST_DIR}/firewall_fixture)
set_tests_properties(firewall_e2e_uci PROPERTIES LABELS integration TIMEOUT 90)
