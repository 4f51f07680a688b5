# Guest agent over its socket against the plain tools on the same data: the file service
# (bench_agent), the signature scan job (bench_agent_jobs), and the imaging job
# against ddrescue run by hand (bench_imaging).
if(TARGET vellumd AND TARGET vellumd_agent)
  foreach(bench agent agent_jobs imaging)
    kv_bench(NAME bench_${bench}
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/${bench}_bench.cpp ${PROJECT_SOURCE_DIR}/guest/agent/tests/agent_harness.cpp
             LIBS vellumd_agent)
    target_include_directories(bench_${bench} PRIVATE ${PROJECT_SOURCE_DIR}/guest/agent/tests)
    target_compile_definitions(bench_${bench} PRIVATE VELLUMD_PATH="$<TARGET_FILE:vellumd>")
    add_dependencies(bench_${bench} vellumd)
  endforeach()
endif()
