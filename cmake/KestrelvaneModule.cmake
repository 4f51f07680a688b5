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
# One CTest entry per test program; the program is a GoogleTest binary. MACHINE_DEVICES marks
# programs that attach loop devices or run hosted VMs: the kernel's loop devices and namespace
# numbers are shared by the whole machine, so such programs run one at a time.
function(kv_test)
  cmake_parse_arguments(T "MACHINE_DEVICES" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT KV_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  kv_warnings(${T_NAME})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "KESTRELVANE_LISTED_DISKS_ONLY=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  if(T_MACHINE_DEVICES)
    set_tests_properties(${T_NAME} PROPERTIES RESOURCE_LOCK machine_devices)
  endif()
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
