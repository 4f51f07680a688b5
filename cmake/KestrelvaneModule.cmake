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

# The compiler cache takes files built with a precompiled header only when told that the
# header's macros and time stamps may be trusted.
function(kv_pch_cache target)
  if(CCACHE_PROGRAM)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CCACHE_PROGRAM}")
  endif()
endfunction()

# The entry of every test program, compiled once. It carries GoogleTest's precompiled header,
# which every test program reuses: parsing gtest.h is about a third of a small test file's
# compile, and one header per program would cost more than it saves.
function(kv_test_main)
  if(TARGET kv_test_main)
    return()
  endif()
  add_library(kv_test_main OBJECT ${PROJECT_SOURCE_DIR}/cmake/test_main.cpp)
  kv_warnings(kv_test_main)
  target_link_libraries(kv_test_main PUBLIC GTest::gtest Threads::Threads)
  target_precompile_headers(kv_test_main PRIVATE <gtest/gtest.h>)
  kv_pch_cache(kv_test_main)
  # Qt's headers ask for -fPIC; a precompiled header serves only files compiled as it was.
  # The tests' own code is compiled without optimisation (the libraries they test keep the
  # build's): GoogleTest's assertions make large functions, and optimising them tripled the
  # compile of a test file (58 s against 20 s for the agent's file tests) for no gain when
  # they run. The sanitizers instrument it all the same.
  target_compile_options(kv_test_main PUBLIC -fPIC -O0)
endfunction()

# kv_test_support(NAME name SOURCES a.cpp... [LIBS lib...])
# Helpers that several test programs share (fixtures, stand-in file systems): a static library
# compiled once, where listing its files in each program compiled them once per program.
function(kv_test_support)
  cmake_parse_arguments(S "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT KV_TESTS)
    return()
  endif()
  kv_test_main()
  add_library(${S_NAME} STATIC ${S_SOURCES})
  kv_warnings(${S_NAME})
  target_link_libraries(${S_NAME} PUBLIC ${S_LIBS} GTest::gtest Threads::Threads)
  # Compiled as the test programs' own files are, so GoogleTest's precompiled header serves it.
  target_precompile_headers(${S_NAME} REUSE_FROM kv_test_main)
  kv_pch_cache(${S_NAME})
  target_compile_options(${S_NAME} PRIVATE -fPIC -O0)
endfunction()

# kv_test(NAME name SOURCES a.cpp b.cpp LIBS lib... [LABELS l] [TIMEOUT s] [MACHINE_DEVICES]
#         [MACHINE_DEVICE_CASES gtest-filter] [DEVICE_FREE_CASES gtest-filter] [NO_UNITY])
# A GoogleTest program; each of its test cases is a CTest entry. MACHINE_DEVICES marks programs
# that attach loop devices, mount, use FUSE or run hosted VMs or an engine; their cases carry the
# label `machine_devices` (`ctest -L machine_devices` runs them all). MACHINE_DEVICE_CASES marks
# only the cases its filter (Suite.Case:Suite.*) names. DEVICE_FREE_CASES, beside MACHINE_DEVICES,
# names the cases that touch no device; a case added later is labelled until it is named there.
# Such cases run side by side: each has a host root of its own (its pipes, registry, claims,
# events, drive letters and VMs live there), lists only the disks it made, and takes loop
# devices from the kernel's free ones, never by number. Whatever they check on the machine as a
# whole (processes, loop devices, mounts) is narrowed to what the case itself made.
function(kv_test)
  cmake_parse_arguments(T "MACHINE_DEVICES;NO_UNITY" "NAME;TIMEOUT;MACHINE_DEVICE_CASES;DEVICE_FREE_CASES" "SOURCES;LIBS;LABELS"
                        ${ARGN})
  if(NOT KV_TESTS)
    return()
  endif()
  kv_test_main()
  add_executable(${T_NAME} ${T_SOURCES})
  kv_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} kv_test_main GTest::gtest Threads::Threads)
  target_precompile_headers(${T_NAME} REUSE_FROM kv_test_main)
  kv_pch_cache(${T_NAME})
  # NO_UNITY: the program's files define the same helper names and are compiled one by one.
  if(T_NO_UNITY)
    set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD OFF)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  # No list-valued property here: test discovery splits such values into separate words, so a
  # case carries one label at most.
  # A case that skips itself shows as skipped in ctest's summary, not as passed.
  set(properties TIMEOUT ${T_TIMEOUT} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
  set(device_properties ${properties} LABELS machine_devices)
  if(T_LABELS)
    if(T_MACHINE_DEVICES OR T_MACHINE_DEVICE_CASES)
      message(FATAL_ERROR "${T_NAME}: a case carries one label, and machine_devices is already given")
    endif()
    list(APPEND properties LABELS "${T_LABELS}")
  endif()
  # One CTest entry per test case, so ctest -j spreads them over the cores.
  if(T_MACHINE_DEVICES AND T_DEVICE_FREE_CASES)
    gtest_discover_tests(${T_NAME} TEST_PREFIX "${T_NAME}." DISCOVERY_MODE PRE_TEST
                         NO_PRETTY_VALUES DISCOVERY_TIMEOUT 120 TEST_FILTER "-${T_DEVICE_FREE_CASES}"
                         PROPERTIES ${device_properties})
    gtest_discover_tests(${T_NAME} TEST_PREFIX "${T_NAME}." DISCOVERY_MODE PRE_TEST
                         NO_PRETTY_VALUES DISCOVERY_TIMEOUT 120 TEST_FILTER "${T_DEVICE_FREE_CASES}"
                         PROPERTIES ${properties})
  elseif(T_MACHINE_DEVICES)
    gtest_discover_tests(${T_NAME} TEST_PREFIX "${T_NAME}." DISCOVERY_MODE PRE_TEST
                         NO_PRETTY_VALUES DISCOVERY_TIMEOUT 120 PROPERTIES ${device_properties})
  elseif(T_MACHINE_DEVICE_CASES)
    gtest_discover_tests(${T_NAME} TEST_PREFIX "${T_NAME}." DISCOVERY_MODE PRE_TEST
                         NO_PRETTY_VALUES DISCOVERY_TIMEOUT 120 TEST_FILTER "${T_MACHINE_DEVICE_CASES}"
                         PROPERTIES ${device_properties})
    gtest_discover_tests(${T_NAME} TEST_PREFIX "${T_NAME}." DISCOVERY_MODE PRE_TEST
                         NO_PRETTY_VALUES DISCOVERY_TIMEOUT 120 TEST_FILTER "-${T_MACHINE_DEVICE_CASES}"
                         PROPERTIES ${properties})
  else()
    gtest_discover_tests(${T_NAME} TEST_PREFIX "${T_NAME}." DISCOVERY_MODE PRE_TEST
                         NO_PRETTY_VALUES DISCOVERY_TIMEOUT 120 PROPERTIES ${properties})
  endif()
endfunction()

# kv_rescue_test(NAME name SOURCES a.cpp... LIBS lib... [TIMEOUT s])
# A test program that runs rescues through the real engine and hosted VM with the project's guest
# image, using the engine's rescue fixture.
function(kv_rescue_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT KV_TESTS OR NOT TARGET kestrelvane-engine OR NOT TARGET computecore)
    return()
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  kv_test(NAME ${T_NAME} SOURCES ${T_SOURCES} LIBS ${T_LIBS} TIMEOUT ${T_TIMEOUT} MACHINE_DEVICES)
  target_compile_definitions(${T_NAME} PRIVATE
    KV_ENGINE_PROGRAM="$<TARGET_FILE:kestrelvane-engine>"
    KV_COMPUTECORE_DIR="$<TARGET_FILE_DIR:computecore>"
    KV_GUEST_IMAGE_DIR="${CMAKE_BINARY_DIR}/guest-image")
  add_dependencies(${T_NAME} kestrelvane-engine computecore guest-image)
endfunction()

# kv_include_circles_test(NAME name ROOT folder [ORDER folder...] [PIECES])
# Fails when the includes of the folders below ROOT (relative to the repository) go round in a
# circle; ORDER (bottom to top) and PIECES add the stricter rules of cmake/check_include_circles.cmake.
function(kv_include_circles_test)
  cmake_parse_arguments(C "PIECES" "NAME;ROOT" "ORDER" ${ARGN})
  if(NOT KV_TESTS)
    return()
  endif()
  set(pieces OFF)
  if(C_PIECES)
    set(pieces ON)
  endif()
  # Quoted, the folders of ORDER stay one argument.
  add_test(NAME ${C_NAME}
           COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DROOT=${C_ROOT} "-DORDER=${C_ORDER}"
                   -DPIECES=${pieces} -P ${PROJECT_SOURCE_DIR}/cmake/check_include_circles.cmake)
endfunction()
