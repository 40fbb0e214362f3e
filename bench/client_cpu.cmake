# CPU and memory of the headless runner receiving 1080p60 at 50 Mbit/s with
# recoverable loss; the runner is a child process, so only it is counted.
kestrolan_benchmark(client_cpu
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/client_cpu.cpp
  LIBS kestrolan_testing nlohmann_json::nlohmann_json)
target_compile_definitions(client_cpu PRIVATE KESTROLAN_SESSION_CLI="$<TARGET_FILE:kestrolan-session-cli>")
add_dependencies(client_cpu kestrolan-session-cli)
