# Sequential reads of a served disk through the agent's network block device stand-in
# (FUSE file and loop device), served by the engine's block server, against reading the image directly.
if(TARGET vellumd AND TARGET vellumd_agent)
  kv_bench(NAME bench_agent_nbd
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_nbd_bench.cpp
                   ${PROJECT_SOURCE_DIR}/guest/agent/tests/agent_harness.cpp
           LIBS vellumd_agent qvwin)
  target_include_directories(bench_agent_nbd PRIVATE ${PROJECT_SOURCE_DIR}/guest/agent/tests)
  target_compile_definitions(bench_agent_nbd PRIVATE VELLUMD_PATH="$<TARGET_FILE:vellumd>")
  add_dependencies(bench_agent_nbd vellumd)
endif()
