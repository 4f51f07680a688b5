# engine_clients: memory and descriptors per idle client connection, connections held, and the
# peak memory of one 64 MiB request of tiny values.
kv_bench(NAME bench_engine_clients SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_clients_bench.cpp LIBS engine_core)
