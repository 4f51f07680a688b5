# A drive letter served by the real guest agent against the volume mounted straight on the host.
if(TARGET engine_letters)
  # Its fixture uses GoogleTest, which a build without tests has not looked for.
  find_package(GTest REQUIRED)
  # Beside the letter, the do-nothing FUSE floor of bench_fuse_floor.
  find_package(PkgConfig REQUIRED)
  if(NOT TARGET PkgConfig::FUSE3)
    pkg_check_modules(FUSE3 REQUIRED IMPORTED_TARGET fuse3)
  endif()
  set(agent_tests ${PROJECT_SOURCE_DIR}/guest/agent/tests)
  kv_bench(NAME bench_letters
           SOURCES ${CMAKE_CURRENT_LIST_DIR}/letters_bench.cpp ${PROJECT_SOURCE_DIR}/engine/letters/tests/letter_fixture.cpp
                   ${agent_tests}/agent_harness.cpp ${agent_tests}/mount_fixtures.cpp ${agent_tests}/storage_fixtures.cpp
           LIBS engine_letters GTest::gtest PkgConfig::FUSE3)
  target_include_directories(bench_letters PRIVATE ${agent_tests} ${PROJECT_SOURCE_DIR}/engine/letters/tests)
  target_compile_definitions(bench_letters PRIVATE VELLUMD_PATH="$<TARGET_FILE:vellumd>"
    KV_DOKAN_DIR="$<TARGET_FILE_DIR:dokan2>")
  add_dependencies(bench_letters vellumd dokan2)
endif()
