# Guest agent jobs: signature scan and imaging of a 2 GiB disk against dd on the same disk.
if(TARGET vellumd AND TARGET vellumd_core)
  kv_bench(NAME bench_agent_jobs
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_jobs_bench.cpp ${PROJECT_SOURCE_DIR}/guest/agent/tests/agent_harness.cpp
           LIBS vellumd_core)
  target_include_directories(bench_agent_jobs PRIVATE ${PROJECT_SOURCE_DIR}/guest/agent/tests)
  target_compile_definitions(bench_agent_jobs PRIVATE VELLUMD_PATH="$<TARGET_FILE:vellumd>")
  add_dependencies(bench_agent_jobs vellumd)
endif()
