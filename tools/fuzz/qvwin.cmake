# qvwin: the partition-table parser, the file-system signature probe and the imaging map beside an
# image (the fuzz build has the parsers alone, as qvwin_parsers; the test build the whole layer).
if(TARGET qvwin_parsers)
  set(qvwin_parser_library qvwin_parsers)
  set(imaging_map_sources ${PROJECT_SOURCE_DIR}/qvwin/disks/imaging_map_areas.cpp)
else()
  set(qvwin_parser_library qvwin)
  set(imaging_map_sources)
endif()
kv_fuzz(NAME fuzz_partition_layout SOURCES ${CMAKE_CURRENT_LIST_DIR}/qvwin_partition_layout.cpp LIBS ${qvwin_parser_library})
kv_fuzz(NAME fuzz_fs_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/qvwin_fs_probe.cpp LIBS ${qvwin_parser_library})
kv_fuzz(NAME fuzz_imaging_map_areas
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/qvwin_imaging_map_areas.cpp ${imaging_map_sources}
        LIBS ${qvwin_parser_library} fmt::fmt)
