# The service installer against a stand-in systemctl and the real systemd-analyze
# and dash, on the real fixed paths of a private mount namespace.
if(TARGET sivex)
  add_test(NAME e2e_service
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/service.sh ${SIVEX_HARNESS} $<TARGET_FILE:sivex>)
  # Dozens of runs of sivex, the stand-ins and systemd-analyze (the wrapper's tests, of dash and the
  # wrapper), which a busy machine starts slowly: beside the other tests each took past a minute.
  # The limit only ends a run that hangs.
  set_tests_properties(e2e_service PROPERTIES LABELS integration TIMEOUT 300)
  add_test(NAME e2e_service_wrapper
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/service_wrapper.sh ${SIVEX_HARNESS} $<TARGET_FILE:sivex>)
  set_tests_properties(e2e_service_wrapper PROPERTIES LABELS integration TIMEOUT 300)
endif()
