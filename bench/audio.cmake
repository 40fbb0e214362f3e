# The host's sound through the whole client into a PipeWire null sink of a
# daemon the program starts itself.
kestrolan_benchmark(audio_delay
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_delay.cpp
  LIBS kestrolan_client kestrolan_testing)
