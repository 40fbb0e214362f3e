# Tests against real components, each run under tools/test/with.
kestrolan_integration_test(audio_itest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_itest.cpp
  LIBS kestrolan_client kestrolan_testing
  WITH pipewire)

# Whole sessions (session pump, engine, decoder, player) against the test host.
kestrolan_integration_test(session_itest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_itest.cpp
  LIBS kestrolan_client kestrolan_testing
  WITH pipewire)
