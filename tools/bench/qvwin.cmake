# qvwin: probing a disk with 128 GPT partitions.
kv_bench(NAME bench_qvwin SOURCES ${CMAKE_CURRENT_LIST_DIR}/qvwin_probe_bench.cpp LIBS qvwin)
