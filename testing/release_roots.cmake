# Without a test CA configured, the program must refuse a server signed by one.
if(TARGET sivex AND NOT SIVEX_TEST_CA)
  add_test(NAME e2e_release_refuses_test_ca
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/release_refuses_test_ca.sh $<TARGET_FILE:sivex>)
  set_tests_properties(e2e_release_refuses_test_ca PROPERTIES LABELS integration TIMEOUT 90)
endif()
