# qvwin: the partition-table parser and the file-system signature probe (the fuzz build has them
# alone, as qvwin_parsers; the test build the whole layer).
if(TARGET qvwin_parsers)
  set(qvwin_parser_library qvwin_parsers)
else()
  set(qvwin_parser_library qvwin)
endif()
kv_fuzz(NAME fuzz_partition_layout SOURCES ${CMAKE_CURRENT_LIST_DIR}/qvwin_partition_layout.cpp LIBS ${qvwin_parser_library})
kv_fuzz(NAME fuzz_fs_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/qvwin_fs_probe.cpp LIBS ${qvwin_parser_library})
