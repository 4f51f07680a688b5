# qvwin: the partition-table parser and the file-system signature probe.
kv_fuzz(NAME fuzz_partition_layout SOURCES ${CMAKE_CURRENT_LIST_DIR}/qvwin_partition_layout.cpp LIBS qvwin_parsers)
kv_fuzz(NAME fuzz_fs_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/qvwin_fs_probe.cpp LIBS qvwin_parsers)
