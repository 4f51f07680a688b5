# MFT records, attribute walks and run lists of ntfsmend from arbitrary bytes.
kv_fuzz(NAME fuzz_ntfs_record SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ntfs_record.cpp LIBS ntfsmend_core)
# $LogFile restart pages, record pages and log records of ntfsmend from arbitrary bytes.
kv_fuzz(NAME fuzz_ntfs_logfile SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ntfs_logfile.cpp LIBS ntfsmend_core)
# $I30 index lookups, insertions and stale-entry removal of ntfsmend on a folder record and index blocks.
kv_fuzz(NAME fuzz_ntfs_index SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ntfs_index.cpp LIBS ntfsmend_core)
# Undo files read and rolled back by ntfsmend onto a small in-memory device.
kv_fuzz(NAME fuzz_ntfs_undo SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ntfs_undo.cpp LIBS ntfsmend_core)
# The whole check, every phase, of ntfsmend on a small volume built in memory, checked read-only.
kv_fuzz(NAME fuzz_ntfs_volume SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ntfs_volume.cpp LIBS ntfsmend_core)
# The repair of ntfsmend with an undo file on a copy of a small volume built in memory, then its rollback.
kv_fuzz(NAME fuzz_ntfs_repair SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_ntfs_repair.cpp LIBS ntfsmend_core)
