# Run by the include_circles_fixture.<case> tests: cmake -DCASE=<case> -DSCRATCH=<folder of its own>
# -P check_include_circles_test.cmake. Each case writes a small tree of files that only include,
# runs the include-circle check on it with a tree's options, and compares the outcome and the
# includes it names. SCRATCH is removed again, also when the case fails.
cmake_minimum_required(VERSION 3.25)

set(check ${CMAKE_CURRENT_LIST_DIR}/../check_include_circles.cmake)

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

# Per case: the tree's root, the check's options, whether it must fail, the lines its report must
# hold and those it must not.
set(order "")
set(pieces OFF)
set(source_dir ${SCRATCH})
set(must_fail TRUE)
set(named "")
set(not_named "")
if(CASE STREQUAL "clean_tree_passes")
  # Every include the rules allow, with the agent's options on.
  set(root t)
  set(order low high)
  set(pieces ON)
  fixture(t/root.hpp)
  fixture(t/low/base.hpp)
  fixture(t/low/base.cpp t/low/base.hpp util.hpp)
  fixture(t/low/util.hpp t/root.hpp)
  fixture(t/high/top.hpp t/low/base.hpp other/t/low/x.hpp)
  fixture(t/high/top.cpp t/high/top.hpp t/low/util.hpp)
  fixture(t/high/tests/top_test.cpp t/high/top.hpp t/tests/harness.hpp)
  fixture(t/tests/harness.hpp t/high/top.hpp)
  set(must_fail FALSE)
elseif(CASE STREQUAL "folder_circles_fail")
  # The engine's options: a circle through three folders, one between a folder and its tests, and
  # an edge off both circles that must not be named.
  set(root e)
  fixture(e/a/x.hpp e/b/y.hpp)
  fixture(e/b/y.cpp e/c/z.hpp)
  fixture(e/c/z.cpp e/a/x.hpp)
  fixture(e/a/x.cpp e/d/w.hpp)
  fixture(e/d/w.cpp e/d/tests/w_fixture.hpp)
  fixture(e/d/tests/w_fixture.hpp e/d/w.hpp)
  set(named "circle between the folders of e" "e/a -> e/b:" "e/a/x.hpp: #include \"e/b/y.hpp\""
      "e/b -> e/c:" "e/c -> e/a:" "e/d -> e/d/tests:" "e/d/tests -> e/d:")
  set(not_named "e/a -> e/d" "e/a/x.cpp")
elseif(CASE STREQUAL "wrong_way_include_fails")
  # The agent's options, no circle: upward and into a folder outside the order; a tests folder may.
  set(root g)
  set(order low high)
  set(pieces ON)
  fixture(g/high/top.hpp)
  fixture(g/tests/harness.hpp)
  fixture(g/low/base.cpp g/high/top.hpp)
  fixture(g/low/probe.cpp g/tests/harness.hpp)
  fixture(g/low/tests/base_test.cpp g/high/top.hpp g/tests/harness.hpp)
  set(named "from a lower folder to an upper one" "g/low/base.cpp: #include \"g/high/top.hpp\""
      "g/low/probe.cpp: #include \"g/tests/harness.hpp\"")
  set(not_named "base_test" "a circle")
elseif(CASE STREQUAL "piece_circle_fails")
  # The agent's options: pieces of one folder in a circle (one include by a bare name), and a piece
  # that only uses them.
  set(root g)
  set(order core)
  set(pieces ON)
  fixture(g/core/frames.hpp g/core/status.hpp)
  fixture(g/core/status.cpp g/core/sessions.hpp)
  fixture(g/core/sessions.cpp frames.hpp)
  fixture(g/core/reply.cpp g/core/frames.hpp)
  set(named "circle inside a folder" "g/core/frames -> g/core/status:" "g/core/status -> g/core/sessions:"
      "g/core/sessions.cpp: #include \"frames.hpp\"")
  set(not_named "g/core/reply")
elseif(CASE STREQUAL "relative_source_dir_fails")
  # The repository named relative to where the check runs, as by hand from its top.
  set(root r)
  set(source_dir .)
  fixture(r/a/x.hpp r/b/y.hpp)
  fixture(r/b/y.cpp r/a/x.hpp)
  set(named "circle between the folders of r" "r/a -> r/b:" "r/b -> r/a:")
elseif(CASE STREQUAL "angle_brackets_fail")
  # Each wrong include of the cases above written in angle brackets: a circle, an upward include, a
  # circle of pieces and a reach out; a bare name in them is not the header beside the file.
  set(root g)
  set(order low high)
  set(pieces ON)
  fixture(g/low/x.hpp <g/high/y.hpp>)
  fixture(g/high/y.cpp <g/low/x.hpp>)
  fixture(g/high/frames.hpp <g/high/status.hpp>)
  fixture(g/high/status.cpp <g/high/frames.hpp>)
  fixture(g/high/reach.cpp <../r/z.hpp>)
  fixture(g/high/bare.cpp <y.hpp>)
  set(named "from a lower folder to an upper one" "g/low/x.hpp: #include <g/high/y.hpp>"
      "circle between the folders of g" "g/high -> g/low:" "circle inside a folder"
      "g/high/frames -> g/high/status:" "reach out with" "g/high/reach.cpp: #include <../r/z.hpp>")
  set(not_named "bare")
elseif(CASE STREQUAL "reaching_out_fails")
  set(root r)
  fixture(r/a/x.cpp ../b/y.hpp)
  fixture(r/b/y.hpp)
  set(named "reach out with" "r/a/x.cpp: #include \"../b/y.hpp\"")
else()
  file(REMOVE_RECURSE ${SCRATCH})
  message(FATAL_ERROR "no case ${CASE}")
endif()

execute_process(
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${source_dir} -DROOT=${root} "-DORDER=${order}" -DPIECES=${pieces} -P ${check}
  WORKING_DIRECTORY ${SCRATCH}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE report
  ERROR_VARIABLE report
  TIMEOUT 30)
file(REMOVE_RECURSE ${SCRATCH})

include(${CMAKE_CURRENT_LIST_DIR}/judge_check_report.cmake)
judge_check_report()
