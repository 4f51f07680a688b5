# Guest agent file service over its socket against the plain tools on the same data.
if(TARGET vellumd AND TARGET vellumd_core)
  kv_bench(NAME bench_agent
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_bench.cpp ${PROJECT_SOURCE_DIR}/guest/agent/tests/agent_harness.cpp
           LIBS vellumd_core)
  target_include_directories(bench_agent PRIVATE ${PROJECT_SOURCE_DIR}/guest/agent/tests)
  target_compile_definitions(bench_agent PRIVATE VELLUMD_PATH="$<TARGET_FILE:vellumd>")
  add_dependencies(bench_agent vellumd)
endif()
