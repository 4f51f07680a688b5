# readFile of a 1 GiB file of a rescued volume in 1 MiB chunks through the rescue engine's pipe,
# cold and warm, in the hosted VM and under QEMU (argument "hosted" or "qemu": that road alone); the same reads
# straight to the guest agent's socket beside them for comparison.
if(TARGET kestrelvane-engine AND TARGET computecore AND TARGET guest-image)
  kv_bench(NAME bench_rescue_passthrough SOURCES ${CMAKE_CURRENT_LIST_DIR}/rescue_passthrough_bench.cpp
           LIBS engine_core)
  target_compile_definitions(bench_rescue_passthrough PRIVATE
    KV_ENGINE_PROGRAM="$<TARGET_FILE:kestrelvane-engine>"
    KV_COMPUTECORE_DIR="$<TARGET_FILE_DIR:computecore>"
    KV_GUEST_IMAGE_DIR="${CMAKE_BINARY_DIR}/guest-image"
    KV_QEMU_IMAGE_DIR="${CMAKE_BINARY_DIR}/guest-image-qemu")
  add_dependencies(bench_rescue_passthrough kestrelvane-engine computecore guest-image guest-image-qemu)
endif()
