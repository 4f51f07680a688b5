# MFT records, attribute walks and run lists of ntfsmend from arbitrary bytes.
kv_fuzz(NAME fuzz_ntfs_record SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ntfs_record.cpp LIBS ntfsmend_core)
# $LogFile restart pages, record pages and log records of ntfsmend from arbitrary bytes.
kv_fuzz(NAME fuzz_ntfs_logfile SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ntfs_logfile.cpp LIBS ntfsmend_core)
