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

# The same lists through the real app's program as a user starts it: on a virtual X display,
# pointer and keys through XTest, timed by the app's read-only window probe.
if(TARGET recovery_window_driver AND TARGET kestrelvane-recovery AND TARGET kestrelvane-engine AND
   TARGET computecore AND TARGET guest-image)
  kv_bench(NAME bench_recovery_app_window
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/recovery_app_window_bench.cpp LIBS recovery_shell recovery_window_driver)
  target_compile_definitions(bench_recovery_app_window PRIVATE
    KV_ENGINE_PROGRAM="$<TARGET_FILE:kestrelvane-engine>"
    KV_RECOVERY_APP="$<TARGET_FILE:kestrelvane-recovery>")
  kv_bench_engine_platform(bench_recovery_app_window)
  add_dependencies(bench_recovery_app_window kestrelvane-engine kestrelvane-recovery)
endif()
