find_package(nlohmann_json REQUIRED)
kv_bench(NAME bench_qvproto SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/qvproto/bench_qvproto.cpp
         LIBS qvproto nlohmann_json::nlohmann_json)
