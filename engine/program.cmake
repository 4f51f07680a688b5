# The engine program: a thin entry over the engine core.
add_executable(kestrelvane-engine ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(kestrelvane-engine PRIVATE engine_core)
kv_warnings(kestrelvane-engine)
