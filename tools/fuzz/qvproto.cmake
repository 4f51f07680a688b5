foreach(target fuzz_json fuzz_pipe_frame fuzz_guest_frame fuzz_rescue_record fuzz_disk_record)
  kv_fuzz(NAME ${target} SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/qvproto/${target}.cpp LIBS qvproto)
endforeach()
