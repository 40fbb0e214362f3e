# ---- host discovery against a real avahi-daemon (private network namespace)
kestrolan_integration_test(discovery_itest
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/discovery_itest.cpp
  LIBS kestrolan_client kestrolan_testing
  WITH avahi)

# ---- the kestrolan program run as a black box (command line, exit codes,
# standard output and error)
kestrolan_integration_test(cli_itest
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/cli_itest.cpp
  LIBS kestrolan_client kestrolan_testing)
target_compile_definitions(cli_itest PRIVATE KESTROLAN_BINARY="$<TARGET_FILE:kestrolan>")
add_dependencies(cli_itest kestrolan)
