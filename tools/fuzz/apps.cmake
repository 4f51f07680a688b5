# apps/common: guest listings and job logs, the export journal, the update manifest and picture
# headers, all read from outside the app.
if(TARGET apps_engine_client)
  kv_fuzz(NAME fuzz_guest_listing SOURCES ${CMAKE_CURRENT_LIST_DIR}/apps_guest_listing.cpp LIBS apps_engine_client)
endif()
if(TARGET apps_export)
  kv_fuzz(NAME fuzz_export_journal SOURCES ${CMAKE_CURRENT_LIST_DIR}/apps_export_journal.cpp LIBS apps_export)
  # The journal's take-over on a real target folder, with the copies it names.
  kv_fuzz(NAME fuzz_export_takeover SOURCES ${CMAKE_CURRENT_LIST_DIR}/apps_export_takeover.cpp LIBS apps_export)
endif()
if(TARGET apps_common)
  # The recovery app's reader of the imaging map beside an image.
  kv_fuzz(NAME fuzz_imaging_map
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/apps_imaging_map.cpp ${PROJECT_SOURCE_DIR}/apps/recovery/worker/imaging_map.cpp
          LIBS apps_common)
endif()
if(TARGET apps_web)
  kv_fuzz(NAME fuzz_update_manifest SOURCES ${CMAKE_CURRENT_LIST_DIR}/apps_update_manifest.cpp LIBS apps_web)
endif()
if(TARGET apps_common_qt)
  kv_fuzz(NAME fuzz_picture_header SOURCES ${CMAKE_CURRENT_LIST_DIR}/apps_picture_header.cpp LIBS apps_common_qt)
endif()
if(TARGET apps_common)
  # The guest's read-test answer, and a results folder's file names read back as results.
  kv_fuzz(NAME fuzz_read_test_result SOURCES ${CMAKE_CURRENT_LIST_DIR}/apps_read_test_result.cpp LIBS apps_common)
  kv_fuzz(NAME fuzz_result_entry
          SOURCES ${CMAKE_CURRENT_LIST_DIR}/apps_result_entry.cpp ${PROJECT_SOURCE_DIR}/apps/recovery/worker/result_images.cpp
          LIBS apps_common)
  kv_fuzz(NAME fuzz_instance_line SOURCES ${CMAKE_CURRENT_LIST_DIR}/apps_instance_line.cpp LIBS apps_common)
endif()
