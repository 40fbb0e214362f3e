# kestrolan_unit_tests(NAME DIR LIBS...): one GoogleTest program from every
# *_test.cpp below DIR. Globbing keeps the test list from becoming a merge
# hot spot; integration tests (*_itest.cpp) are declared one by one instead,
# because each names the components it needs.
function(kestrolan_unit_tests name dir)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tools/test/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# kestrolan_integration_test(NAME SOURCES ... LIBS ... WITH component...):
# a test program run under tools/test/with, which starts the named real
# components (avahi, pipewire, xvfb) for it and stops them afterwards.
function(kestrolan_integration_test name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS;WITH" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/tools/test/with ${arg_WITH} -- $<TARGET_FILE:${name}> --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES ENVIRONMENT
    "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tools/test/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1")
endfunction()

# kestrolan_benchmark(NAME SOURCES... LIBS... [WITH component...]): a bench
# program that prints one "case=<name> key=value ..." line per case. With
# WITH, tools/bench/run-all runs it under tools/test/with those components
# (their names are left in bench-with/NAME of the build tree).
function(kestrolan_benchmark name)
  cmake_parse_arguments(arg "" "" "SOURCES;LIBS;WITH" ${ARGN})
  add_executable(${name} ${arg_SOURCES})
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  set_property(GLOBAL APPEND PROPERTY KESTROLAN_BENCHMARKS ${name})
  if(arg_WITH)
    list(JOIN arg_WITH " " components)
    file(WRITE ${CMAKE_BINARY_DIR}/bench-with/${name} "${components}\n")
  endif()
endfunction()
