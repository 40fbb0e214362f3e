kestrolan_benchmark(session_poll
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session_poll.cpp
  LIBS kestrolan_core kestrolan_testing)
