# The media receive path on loopback behind an engine object; a library of
# its own so that the core's session header is not confused with the
# client's session pump.
add_library(bench_loopback_engine STATIC ${CMAKE_CURRENT_LIST_DIR}/loopback_engine.cpp)
target_include_directories(bench_loopback_engine PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(bench_loopback_engine PUBLIC kestrolan_core kestrolan_testing)

kestrolan_benchmark(video_pipeline
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/video_pipeline.cpp
  LIBS kestrolan_client kestrolan_testing bench_loopback_engine)
