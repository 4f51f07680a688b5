# recovery app: the results lists in the real window offscreen, 100,000 entries in one folder.
if(TARGET recovery_shell)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Qml Quick)
  kv_bench(NAME bench_recovery_results_lists
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/recovery_results_lists_bench.cpp LIBS recovery_shell)
endif()
