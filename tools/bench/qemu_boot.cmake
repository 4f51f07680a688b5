# The utility VM under QEMU (software emulation) on two cores: from the start to the guest agent's
# first frame, against the 10 s goal.
if(TARGET engine_vm AND TARGET computecore)
  kv_bench(NAME bench_qemu_boot SOURCES ${CMAKE_CURRENT_LIST_DIR}/qemu_boot_bench.cpp LIBS engine_vm)
  target_include_directories(bench_qemu_boot PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(bench_qemu_boot PRIVATE
    KV_COMPUTECORE_DIR="$<TARGET_FILE_DIR:computecore>"
    KV_QEMU_IMAGE_DIR="${CMAKE_BINARY_DIR}/guest-image-qemu")
  add_dependencies(bench_qemu_boot computecore guest-image-qemu)
endif()
