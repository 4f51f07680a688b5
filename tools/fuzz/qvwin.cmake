# qvwin: the partition-table parser, the file-system signature probe and the imaging map beside an image.
kv_fuzz(NAME fuzz_partition_layout SOURCES ${CMAKE_CURRENT_LIST_DIR}/qvwin_partition_layout.cpp LIBS qvwin_parsers)
kv_fuzz(NAME fuzz_fs_probe SOURCES ${CMAKE_CURRENT_LIST_DIR}/qvwin_fs_probe.cpp LIBS qvwin_parsers)
kv_fuzz(NAME fuzz_imaging_map_areas
        SOURCES ${CMAKE_CURRENT_LIST_DIR}/qvwin_imaging_map_areas.cpp ${PROJECT_SOURCE_DIR}/qvwin/disks/imaging_map_areas.cpp
        LIBS qvwin_parsers fmt::fmt)
