# Run by the module_arrows_fixture.<case> tests: cmake -DCASE=<case> -DSCRATCH=<folder of its own>
# -P check_module_arrows_test.cmake. Each case writes a small repository of files that only
# include, runs the module-arrow check on it with the order low, mid, high, the module g apart
# beside mid and high free to use test headers, and compares the outcome and the includes it names. SCRATCH is removed again, also
# when the case fails.
cmake_minimum_required(VERSION 3.25)

set(check ${CMAKE_CURRENT_LIST_DIR}/../check_module_arrows.cmake)

# fixture(<file> <header>...): <file> below SCRATCH, including each <header> in quotes.
function(fixture file)
  set(text "#include <cstdint>\n")
  foreach(header ${ARGN})
    string(APPEND text "#include \"${header}\"\n")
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
else()
  file(REMOVE_RECURSE ${SCRATCH})
  message(FATAL_ERROR "no case ${CASE}")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${SCRATCH} "-DORDER=low;mid;high" -DAPART=g:mid -DTEST_USERS=high -P ${check}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE report
  ERROR_VARIABLE report
  TIMEOUT 30)
file(REMOVE_RECURSE ${SCRATCH})

include(${CMAKE_CURRENT_LIST_DIR}/judge_check_report.cmake)
judge_check_report()
