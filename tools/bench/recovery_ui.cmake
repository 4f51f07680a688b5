# recovery app UI: the file table over 100,000 rows in the offscreen renderer.
if(TARGET recovery_ui)
  kv_bench(NAME bench_recovery_ui SOURCES ${CMAKE_CURRENT_LIST_DIR}/recovery_ui_bench.cpp LIBS recovery_ui)
endif()
