# The wolfSSL build's choice of configure options per target (no build: the options only).
add_test(NAME build_wolfssl_options
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/tools/build_wolfssl_options.sh ${PROJECT_SOURCE_DIR}/tools/build-wolfssl)
set_tests_properties(build_wolfssl_options PROPERTIES LABELS unit TIMEOUT 30)
