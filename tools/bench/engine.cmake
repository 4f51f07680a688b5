# engine: hello round trips over the engine pipe against a bare echo server with the same framing.
kv_bench(NAME bench_engine SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_bench.cpp LIBS engine_core)
kv_bench_engine_platform(bench_engine)
