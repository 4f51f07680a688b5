# ntfsmend's check run on a 100,000-file volume against ntfsfix -n and a plain read of the $MFT.
kv_bench(NAME bench_ntfsmend SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_ntfsmend.cpp LIBS ntfsmend_core)
add_dependencies(bench_ntfsmend ntfsmend)
target_compile_definitions(bench_ntfsmend PRIVATE NTFSMEND_BINARY="$<TARGET_FILE:ntfsmend>"
                           BENCH_CACHE_DIR="${CMAKE_BINARY_DIR}/ntfsmend-bench")
