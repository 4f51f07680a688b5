# Warnings for the project's own code; -Werror keeps them from piling up.
set(KV_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough)
# g++ 12 reports false -Wrestrict hits inside std::string (GCC bug 105329) and false
# maybe-uninitialized hits inside std::variant in optimised builds; they stay warnings.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KV_WARNINGS -Wno-restrict -Wno-error=maybe-uninitialized)
endif()
if(KV_WERROR)
  list(APPEND KV_WARNINGS -Werror)
endif()

function(kv_warnings target)
  target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:${KV_WARNINGS}>)
endfunction()

# kv_test(NAME name SOURCES a.cpp b.cpp LIBS lib... [LABELS l...] [TIMEOUT s] [MACHINE_DEVICES])
# A GoogleTest program; each of its test cases is a CTest entry. MACHINE_DEVICES marks programs
# that attach loop devices or run hosted VMs: the kernel's loop devices and namespace numbers are
# shared by the whole machine, so their cases run one at a time.
function(kv_test)
  cmake_parse_arguments(T "MACHINE_DEVICES" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT KV_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES} ${PROJECT_SOURCE_DIR}/cmake/test_main.cpp)
  kv_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest Threads::Threads)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  # No list-valued property here: test discovery splits such values into separate words.
  # A case that skips itself shows as skipped in ctest's summary, not as passed.
  set(properties TIMEOUT ${T_TIMEOUT} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  if(T_MACHINE_DEVICES)
    list(APPEND properties RESOURCE_LOCK machine_devices)
  endif()
  if(T_LABELS)
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  # One CTest entry per test case, so ctest -j spreads them over the cores.
  gtest_discover_tests(${T_NAME} TEST_PREFIX "${T_NAME}." DISCOVERY_MODE PRE_TEST
                       DISCOVERY_TIMEOUT 120 PROPERTIES ${properties})
endfunction()

# kv_rescue_test(NAME name SOURCES a.cpp... LIBS lib...)
# A test program that runs rescues through the real engine and hosted VM with the project's guest
# image, using the engine's rescue fixture.
function(kv_rescue_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT KV_TESTS OR NOT TARGET kestrelvane-engine OR NOT TARGET computecore)
    return()
  endif()
  kv_test(NAME ${T_NAME} SOURCES ${T_SOURCES} LIBS ${T_LIBS} TIMEOUT 300 MACHINE_DEVICES)
  target_compile_definitions(${T_NAME} PRIVATE
    KV_ENGINE_PROGRAM="$<TARGET_FILE:kestrelvane-engine>"
    KV_COMPUTECORE_DIR="$<TARGET_FILE_DIR:computecore>"
    KV_GUEST_IMAGE_DIR="${CMAKE_BINARY_DIR}/guest-image")
  add_dependencies(${T_NAME} kestrelvane-engine computecore guest-image)
endfunction()
