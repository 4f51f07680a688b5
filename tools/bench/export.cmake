# The file export reading through the real guest agent against cp plus sha256sum (bench_export).
if(TARGET vellumd AND TARGET apps_export)
  kv_bench(NAME bench_export
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/export_bench.cpp ${PROJECT_SOURCE_DIR}/guest/agent/tests/agent_harness.cpp
           LIBS apps_export)
  target_include_directories(bench_export PRIVATE ${PROJECT_SOURCE_DIR}/guest/agent/tests)
  target_compile_definitions(bench_export PRIVATE VELLUMD_PATH="$<TARGET_FILE:vellumd>")
  add_dependencies(bench_export vellumd)
endif()
