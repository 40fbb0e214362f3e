# What forged media datagrams cost the media thread and the reassembler's
# memory, under the block shapes a session's Welcome allows.
kestrolan_benchmark(forged_datagrams
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/forged_datagrams.cpp
  LIBS kestrolan_core kestrolan_testing)
