# recovery worker: ordering, posting and clicking on a 100,000-entry folder.
if(TARGET recovery_worker)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui)
  kv_bench(NAME bench_recovery_worker SOURCES ${CMAKE_CURRENT_LIST_DIR}/recovery_worker_bench.cpp LIBS recovery_worker)
endif()
