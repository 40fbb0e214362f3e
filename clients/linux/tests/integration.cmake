# Tests against real components, each run under tools/test/with.
kestrolan_integration_test(audio_itest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session/audio_itest.cpp
  LIBS kestrolan_client kestrolan_testing
  WITH pipewire)
# The recorded tone is judged for gaps: it runs alone, not beside the
# sanitizer-heavy programs that would starve the audio graph of CPU.
set_tests_properties(audio_itest PROPERTIES RUN_SERIAL TRUE)

# No daemon at all: XDG_RUNTIME_DIR points at an empty directory.
add_executable(audio_nodaemon_itest ${CMAKE_CURRENT_LIST_DIR}/session/audio_nodaemon_itest.cpp)
target_link_libraries(audio_nodaemon_itest PRIVATE kestrolan_client kestrolan_testing GTest::gtest GTest::gtest_main)
add_test(NAME audio_nodaemon_itest COMMAND audio_nodaemon_itest --gtest_brief=1)
set_tests_properties(audio_nodaemon_itest PROPERTIES ENVIRONMENT
  "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tools/test/lsan.supp;UBSAN_OPTIONS=print_stacktrace=1")

# Whole sessions (session pump, engine, decoder, player) against the test host.
kestrolan_integration_test(session_itest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/session/session_itest.cpp
  LIBS kestrolan_client kestrolan_testing
  WITH pipewire)
target_compile_definitions(session_itest PRIVATE KESTROLAN_TESTHOST="$<TARGET_FILE:kestrolan-testhost>")
add_dependencies(session_itest kestrolan-testhost)

# ---- host discovery against a real avahi-daemon (private network namespace)
kestrolan_integration_test(discovery_itest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/discovery/discovery_itest.cpp
  LIBS kestrolan_client kestrolan_testing
  WITH avahi)

# ---- the kestrolan program run as a black box (command line, exit codes,
# standard output and error)
kestrolan_integration_test(cli_itest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/cli_itest.cpp
  LIBS kestrolan_client kestrolan_testing)
target_compile_definitions(cli_itest PRIVATE KESTROLAN_BINARY="$<TARGET_FILE:kestrolan>")
add_dependencies(cli_itest kestrolan)

# ---- the stream page in a real window, with real X input (xdotool) and a
# window manager (openbox), on Xvfb
kestrolan_integration_test(stream_page_itest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui/stream_page_itest.cpp
  LIBS kestrolan_client kestrolan_testing
  WITH xvfb)

# ---- the window on an X display: real clicks and typing (xdotool), hosts
# published with avahi-publish, pairing against the in-process test host
kestrolan_integration_test(window_itest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui/window_itest.cpp
  LIBS kestrolan_client kestrolan_testing
  WITH xvfb avahi)
target_compile_definitions(window_itest PRIVATE KESTROLAN_BINARY="$<TARGET_FILE:kestrolan>")
add_dependencies(window_itest kestrolan)

# ---- the program's one gamepad service shared by two windows: real SDL
# with virtual pads, windows on Xvfb with a window manager
kestrolan_integration_test(program_gamepad_itest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui/program_gamepad_itest.cpp
  LIBS kestrolan_client kestrolan_testing
  WITH xvfb)
target_include_directories(program_gamepad_itest PRIVATE ${CMAKE_CURRENT_LIST_DIR})

# ---- the speed test's measurement against the in-process test host
kestrolan_integration_test(speed_test_measurement_itest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui/speed_test_measurement_itest.cpp
  LIBS kestrolan_client kestrolan_testing)

# ---- the Preferences dialog over a plain window on Xvfb
kestrolan_integration_test(settings_dialog_itest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui/settings_dialog_itest.cpp
  LIBS kestrolan_client kestrolan_testing
  WITH xvfb)

# ---- the speed test dialog over a plain window on Xvfb, against the
# in-process test host
kestrolan_integration_test(speed_test_dialog_itest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui/speed_test_dialog_itest.cpp
  LIBS kestrolan_client kestrolan_testing
  WITH xvfb)

# ---- whole sessions started from the real window against the in-process
# test host: first use, pinning, failures and the end of a session
kestrolan_integration_test(stream_itest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/ui/stream_itest.cpp
  LIBS kestrolan_client kestrolan_testing
  WITH xvfb pipewire)

# ---- the real program and the test host program on an X display with a
# sound server: pairing, the picture on screen, input through xdotool
kestrolan_integration_test(desktop_e2e_itest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/desktop_e2e_itest.cpp
  LIBS kestrolan_client kestrolan_testing
  WITH xvfb pipewire)
target_compile_definitions(desktop_e2e_itest PRIVATE
  KESTROLAN_BINARY="$<TARGET_FILE:kestrolan>" KESTROLAN_TESTHOST="$<TARGET_FILE:kestrolan-testhost>")
add_dependencies(desktop_e2e_itest kestrolan kestrolan-testhost)

# ---- the end of main with background threads still at work, in a child
# program of its own
add_executable(program_end_child ${CMAKE_CURRENT_LIST_DIR}/app/program_end_child.cpp)
target_link_libraries(program_end_child PRIVATE kestrolan_client)
kestrolan_integration_test(program_end_itest
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app/program_end_itest.cpp
  LIBS kestrolan_client kestrolan_testing)
target_compile_definitions(program_end_itest PRIVATE PROGRAM_END_CHILD="$<TARGET_FILE:program_end_child>")
add_dependencies(program_end_itest program_end_child)
