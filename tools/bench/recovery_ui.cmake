# recovery app UI: the file table over 100,000 rows in the offscreen renderer.
if(TARGET recovery_ui)
  # Qt's imported targets are local to the folder that found them.
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Qml Quick Svg)
  kv_bench(NAME bench_recovery_ui SOURCES ${CMAKE_CURRENT_LIST_DIR}/recovery_ui_bench.cpp LIBS recovery_ui)
endif()
