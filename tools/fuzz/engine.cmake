# The engine's readers of what the guest hands back: the Windows metadata side file of a letter,
# and item records as a letter's Windows status. The fuzz build leaves the engine out, so these
# run as seed tests only.
if(TARGET engine_letters)
  kv_fuzz(NAME fuzz_winmeta SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_winmeta.cpp LIBS engine_letters)
  kv_fuzz(NAME fuzz_item_record SOURCES ${CMAKE_CURRENT_LIST_DIR}/engine_item_record.cpp LIBS engine_letters)
endif()
