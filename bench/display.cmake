# The display path up to the real window's paint, on an X display that
# run-all starts with tools/test/with (Xvfb with openbox).
kestrolan_benchmark(display_latency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/display_latency.cpp
  LIBS kestrolan_client kestrolan_testing
  WITH xvfb)
