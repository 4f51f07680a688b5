# engine client: hello round trips through the app's engine link against the raw framed round trip.
if(TARGET apps_engine_client)
  kv_bench(NAME bench_engine_client SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_client_bench.cpp
           LIBS engine_core apps_engine_client)
  kv_bench_engine_platform(bench_engine_client)
endif()
