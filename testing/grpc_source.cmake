# The management network-map source: the driver-based tests against the mesh fake, and the
# end-to-end runs of the real program in namespaces.
if(TARGET sivex_engine AND TARGET sivex_mgmt)
  add_executable(grpc_source_driver ${PROJECT_SOURCE_DIR}/engine/tests/grpc_source_driver.cpp)
  target_link_libraries(grpc_source_driver PRIVATE sivex_engine)
  foreach(case first_call needs_login registered_peer stream_failures conversion_failure abandon two_callers)
    add_test(NAME grpc_source_${case}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/mgmt/test_grpc_source.py
              $<TARGET_FILE:grpc_source_driver> ${case})
    set_tests_properties(grpc_source_${case} PROPERTIES LABELS integration TIMEOUT 60)
  endforeach()
endif()

if(TARGET sivex)
  foreach(name once mesh reconnect)
    add_test(NAME e2e_grpc_${name}
      COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/grpc_${name}.sh ${SIVEX_HARNESS} $<TARGET_FILE:sivex>
              ${CMAKE_CURRENT_SOURCE_DIR}/mgmt/fake_mgmt_sync.py)
    # About 45 s alone; the engine's 10 s pause after each apply sets the pace.
    set_tests_properties(e2e_grpc_${name} PROPERTIES LABELS integration TIMEOUT 120 COST 30)
  endforeach()
  # `up --acl` on the service's rules: one it cannot read lets no other peer in.
  add_test(NAME e2e_grpc_acl
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/grpc_acl.sh ${SIVEX_HARNESS} $<TARGET_FILE:sivex>
            ${CMAKE_CURRENT_SOURCE_DIR}/mgmt/fake_mgmt_sync.py)
  set_tests_properties(e2e_grpc_acl PROPERTIES LABELS integration TIMEOUT 120 COST 30)
  # `login` in the browser, then `up` on the sign-in alone with its session keeper.
  add_test(NAME e2e_sso_up
    COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/e2e/sso_up.sh ${SIVEX_HARNESS} $<TARGET_FILE:sivex>
            ${CMAKE_CURRENT_SOURCE_DIR}/mgmt/fake_mgmt_sync.py ${CMAKE_CURRENT_SOURCE_DIR}/mgmt/fake_idp.py)
  # Its readiness waits alone may take 90 s, and Chromium and the services start slowly on a busy
  # machine, where it took past the 90 s it had. The limit only ends a run that hangs.
  set_tests_properties(e2e_sso_up PROPERTIES LABELS integration TIMEOUT 300)
endif()
