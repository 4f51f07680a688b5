# recovery app: the results lists in the real window offscreen, 100,000 entries in one folder, on
# the real road (the engine program, its hosted VM and a served disk) and, proving nothing, beside
# a stand-in engine serving from memory.
if(TARGET recovery_shell)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Qml Quick)
  kv_bench(NAME bench_recovery_results_lists_standin
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/recovery_results_lists_standin_bench.cpp LIBS recovery_shell)
  if(TARGET kestrelvane-engine AND TARGET computecore AND TARGET guest-image)
    kv_bench(NAME bench_recovery_results_lists
             SOURCES ${CMAKE_CURRENT_LIST_DIR}/recovery_results_lists_bench.cpp LIBS recovery_shell)
    target_compile_definitions(bench_recovery_results_lists PRIVATE
      KV_ENGINE_PROGRAM="$<TARGET_FILE:kestrelvane-engine>")
    kv_bench_engine_platform(bench_recovery_results_lists)
    add_dependencies(bench_recovery_results_lists kestrelvane-engine)
  endif()
endif()
