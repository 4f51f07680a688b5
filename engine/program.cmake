# The engine program: a thin entry over the engine core.
add_executable(kestrelvane-engine ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(kestrelvane-engine PRIVATE engine_core)
target_compile_definitions(kestrelvane-engine PRIVATE
  KV_BUILD_WINHOST_LIB_DIR="${PROJECT_BINARY_DIR}/winhost/computecore/lib")
kv_warnings(kestrelvane-engine)
