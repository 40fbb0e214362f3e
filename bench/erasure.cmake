# GF(2^8) and GF(2^16) erasure coding throughput; ISA-L is the yardstick for
# GF(2^8) and is linked into this program only.
find_library(ISAL_LIBRARY isal)
kestrolan_benchmark(erasure_bench
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/erasure_bench.cpp
  LIBS kestrolan_core ${ISAL_LIBRARY})
