# Block server throughput against nbdkit's file plugin and a plain pread loop.
kv_bench(NAME bench_blockserver SOURCES ${CMAKE_CURRENT_LIST_DIR}/blockserver.cpp LIBS qvwin)
