# APFS container walks of the guest agent on arbitrary device contents.
kv_fuzz(NAME fuzz_apfs
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_apfs.cpp ${PROJECT_SOURCE_DIR}/guest/agent/storage/apfs_reader.cpp
                ${PROJECT_SOURCE_DIR}/guest/agent/core/pread_full.cpp
        LIBS qvproto)
target_include_directories(fuzz_apfs PRIVATE ${PROJECT_SOURCE_DIR})
