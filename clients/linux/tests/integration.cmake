# ---- host discovery against a real avahi-daemon (private network namespace)
kestrolan_integration_test(discovery_itest
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/discovery_itest.cpp
  LIBS kestrolan_client kestrolan_testing
  WITH avahi)
