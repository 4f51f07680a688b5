# APFS container walks of the guest agent on arbitrary device contents.
kv_fuzz(NAME fuzz_apfs
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_apfs.cpp ${PROJECT_SOURCE_DIR}/guest/agent/storage/apfs_reader.cpp
                ${PROJECT_SOURCE_DIR}/guest/agent/core/pread_full.cpp
        LIBS qvproto)
target_include_directories(fuzz_apfs PRIVATE ${PROJECT_SOURCE_DIR})
# What the agent reads from file systems and the kernel: DOS attribute texts and kernel log records.
if(TARGET vellumd_files)
  kv_fuzz(NAME fuzz_dos_xattr SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_dos_xattr.cpp LIBS vellumd_files)
  kv_fuzz(NAME fuzz_kernel_messages SOURCES ${CMAKE_CURRENT_LIST_DIR}/agent_kernel_messages.cpp LIBS vellumd_mounts)
endif()
