# Tests against real components, each run under tools/test/with.
kestrolan_integration_test(audio_itest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_itest.cpp
  LIBS kestrolan_client kestrolan_testing
  WITH pipewire)
