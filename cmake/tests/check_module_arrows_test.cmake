# Run by the module_arrows_fixture.<case> tests: cmake -DCASE=<case> -DSCRATCH=<folder of its own>
# -P check_module_arrows_test.cmake. Each case writes a small repository of files that only
# include, runs the module-arrow check on it with the order low, mid, high, the module g apart
# beside mid and high free to use test headers, the folders of g and high in an order of their own, and compares the outcome and the includes it names. SCRATCH is removed again, also
# when the case fails.
cmake_minimum_required(VERSION 3.25)

set(check ${CMAKE_CURRENT_LIST_DIR}/../check_module_arrows.cmake)

# fixture(<file> <header>...): <file> below SCRATCH, including each <header> in quotes, or in angle
# brackets when written <header>.
function(fixture file)
  set(text "#include <cstdint>\n")
  foreach(header ${ARGN})
    if(header MATCHES "^<")
      string(APPEND text "#include ${header}\n")
    else()
      string(APPEND text "#include \"${header}\"\n")
    endif()
  endforeach()
  file(WRITE ${SCRATCH}/${file} "${text}")
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
file(MAKE_DIRECTORY ${SCRATCH})

set(must_fail TRUE)
set(named "")
set(not_named "")
if(CASE STREQUAL "clean_modules_pass")
  # Every arrow the order allows: downward, into the module apart from above the one it sits
  # beside, out of it to below that one, and its tests to the one beside it.
  fixture(low/x.hpp)
  fixture(mid/y.hpp low/x.hpp local.hpp other/z.hpp)
  fixture(mid/local.hpp)
  fixture(high/a.cpp low/x.hpp mid/y.hpp g/z.hpp)
  fixture(g/z.hpp low/x.hpp)
  fixture(g/sub/tests/z_test.cpp g/z.hpp mid/y.hpp low/tests/x_fixture.hpp)
  fixture(high/bench/b.cpp low/tests/x_fixture.hpp)
  # Folders of a module downward, and a module's files outside its folders.
  fixture(g/common/c.hpp)
  fixture(g/agent/a.cpp g/common/c.hpp <g/common/c.hpp>)
  fixture(g/agent/tests/a_test.cpp g/agent/a.hpp g/common/c.hpp)
  fixture(g/relay/r.cpp g/common/c.hpp)
  fixture(high/common/h.hpp)
  fixture(high/recovery/r.cpp high/common/h.hpp <high/common/h.hpp>)
  fixture(high/main.cpp high/recovery/r.hpp high/common/h.hpp)
  fixture(high/loose/l.cpp)
  set(must_fail FALSE)
elseif(CASE STREQUAL "planted_circle_fails")
  # low -> mid -> low: only the upward include is wrong.
  fixture(low/x.hpp mid/y.hpp)
  fixture(mid/y.cpp low/x.hpp)
  fixture(mid/tests/y_test.cpp high/a.hpp)
  fixture(high/a.hpp)
  set(named "against the order of the modules" "low/x.hpp: #include \"mid/y.hpp\""
      "mid/tests/y_test.cpp: #include \"high/a.hpp\"")
  set(not_named "mid/y.cpp")
elseif(CASE STREQUAL "apart_arrows_fail")
  # The module apart and the one beside it include each other (outside the apart one's tests), the
  # apart one reaches above it, and a lower module includes the apart one.
  fixture(g/z.cpp mid/y.hpp high/a.hpp)
  fixture(g/tests/z_test.cpp mid/y.hpp)
  fixture(mid/y.cpp g/z.hpp)
  fixture(mid/tests/y_test.cpp g/z.hpp)
  fixture(low/x.cpp g/z.hpp)
  fixture(high/a.hpp g/z.hpp)
  set(named "g apart, beside mid" "g/z.cpp: #include \"mid/y.hpp\"" "g/z.cpp: #include \"high/a.hpp\""
      "mid/y.cpp: #include \"g/z.hpp\"" "mid/tests/y_test.cpp: #include \"g/z.hpp\""
      "low/x.cpp: #include \"g/z.hpp\"")
  set(not_named "g/tests/z_test.cpp" "high/a.hpp:")
elseif(CASE STREQUAL "test_header_outside_tests_fails")
  # A product file of a module that uses a test header of its own module and of one below; the
  # tests folders themselves may.
  fixture(mid/driver/d.hpp mid/tests/y_fixture.hpp)
  fixture(mid/y.cpp low/tests/x_fixture.hpp)
  fixture(mid/tests/driver/d.hpp low/tests/x_fixture.hpp)
  set(named "test headers outside tests folders" "mid/driver/d.hpp: #include \"mid/tests/y_fixture.hpp\""
      "mid/y.cpp: #include \"low/tests/x_fixture.hpp\"")
  set(not_named "mid/tests/driver" "against the order")
elseif(CASE STREQUAL "folder_order_fails")
  # Below the modules: a lower folder includes an upper one, two folders of one step include each
  # other, and folders the order does not name meet the ordered ones; its tests are held too.
  fixture(high/common/h.cpp high/recovery/r.hpp)
  fixture(high/common/tests/h_test.cpp high/recovery/r.hpp)
  fixture(high/recovery/r.hpp high/common/h.hpp)
  fixture(g/common/c.hpp g/agent/a.hpp)
  fixture(g/agent/a.hpp g/relay/r.hpp g/common/c.hpp)
  fixture(g/loose/l.cpp g/common/c.hpp)
  fixture(g/common/c.cpp g/loose/l.hpp)
  set(named "against the order of a module's folders" "high/common/h.cpp: #include \"high/recovery/r.hpp\""
      "high/common/tests/h_test.cpp: #include \"high/recovery/r.hpp\""
      "g/common/c.hpp: #include \"g/agent/a.hpp\"" "g/agent/a.hpp: #include \"g/relay/r.hpp\""
      "g/loose/l.cpp: #include \"g/common/c.hpp\"" "g/common/c.cpp: #include \"g/loose/l.hpp\"")
  set(not_named "high/recovery/r.hpp:" "g/agent/a.hpp: #include \"g/common")
elseif(CASE STREQUAL "angle_brackets_fail")
  # Every wrong way above, written in angle brackets; a system header in them is no module's.
  fixture(low/x.hpp <mid/y.hpp> <sys/stat.h>)
  fixture(mid/y.cpp <g/z.hpp>)
  fixture(mid/driver/d.hpp <mid/tests/y_fixture.hpp>)
  fixture(high/common/h.cpp <high/recovery/r.hpp>)
  fixture(g/common/c.hpp <g/agent/a.hpp>)
  set(named "low/x.hpp: #include <mid/y.hpp>" "mid/y.cpp: #include <g/z.hpp>"
      "mid/driver/d.hpp: #include <mid/tests/y_fixture.hpp>" "high/common/h.cpp: #include <high/recovery/r.hpp>"
      "g/common/c.hpp: #include <g/agent/a.hpp>")
  set(not_named "sys/stat.h" "cstdint")
else()
  file(REMOVE_RECURSE ${SCRATCH})
  message(FATAL_ERROR "no case ${CASE}")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SCRATCH} "-DORDER=low;mid;high" -DAPART=g:mid -DTEST_USERS=high
          "-DFOLDER_ORDER=g:common<agent,relay;high:common<recovery" -P ${check}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE report
  ERROR_VARIABLE report
  TIMEOUT 30)
file(REMOVE_RECURSE ${SCRATCH})

include(${CMAKE_CURRENT_LIST_DIR}/judge_check_report.cmake)
judge_check_report()
