# Run by the declaration_folders test: cmake -DSOURCE_DIR=<repository> -DCTAGS=<universal ctags>
# "-DROOTS=<folders, relative>" -P check_declaration_folders.cmake. A function declared in a header
# is defined in a .cpp of the header's own folder, so a reader finds it where its declaration is
# and a folder's library holds what its headers promise. Functions are matched by their qualified
# name (overloads share one): the check fails when a name is declared and defined, and some folder
# holds only its declaration or only its definition. File-local functions are left out.
cmake_minimum_required(VERSION 3.25)

execute_process(
  COMMAND ${CTAGS} -x "--_xformat=%K|%{scope}|%N|%F|%{file}" --languages=C++ --map-C++=+.hpp
          --kinds-C++=fp -R ${ROOTS}
  WORKING_DIRECTORY ${SOURCE_DIR}
  OUTPUT_VARIABLE tags
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${CTAGS} failed (${status})")
endif()
# CMake lists split on ";" and keep "[...]" whole; neither may reach the list of lines.
string(REPLACE ";" "," tags "${tags}")
string(REPLACE "[" "(" tags "${tags}")
string(REPLACE "]" ")" tags "${tags}")
string(REPLACE "\n" ";" lines "${tags}")

set(keys "")
set(prototypes 0)
foreach(line ${lines})
  if(NOT line MATCHES "^([a-z]+)\\|([^|]*)\\|([^|]+)\\|([^|]+)\\|([^|]*)$")
    continue()
  endif()
  set(kind ${CMAKE_MATCH_1})
  set(scope "${CMAKE_MATCH_2}")
  set(name "${CMAKE_MATCH_3}")
  set(file ${CMAKE_MATCH_4})
  if(CMAKE_MATCH_5 STREQUAL "file" OR scope MATCHES "__anon")
    continue()
  endif()
  if(kind STREQUAL "prototype" AND file MATCHES "\\.(hpp|h)$")
    set(side decl)
    math(EXPR prototypes "${prototypes} + 1")
  elseif(kind STREQUAL "function" AND file MATCHES "\\.cpp$")
    set(side def)
  else()
    continue()
  endif()
  if(scope STREQUAL "-" OR scope STREQUAL "")
    set(key "${name}")
  else()
    set(key "${scope}::${name}")
  endif()
  string(MD5 id "${key}")
  get_filename_component(folder ${file} DIRECTORY)
  list(APPEND ${side}_${id} ${folder})
  list(APPEND where_${side}_${id} ${file})
  if(NOT DEFINED key_${id})
    set(key_${id} "${key}")
    list(APPEND keys ${id})
  endif()
endforeach()
# A ctags that read nothing would pass every tree.
if(prototypes LESS 100)
  message(FATAL_ERROR "${CTAGS} found only ${prototypes} declarations in ${ROOTS}")
endif()

set(wrong "")
foreach(id ${keys})
  if(NOT DEFINED decl_${id} OR NOT DEFINED def_${id})
    continue()
  endif()
  set(only_decl ${decl_${id}})
  list(REMOVE_ITEM only_decl ${def_${id}})
  set(only_def ${def_${id}})
  list(REMOVE_ITEM only_def ${decl_${id}})
  if(only_decl OR only_def)
    list(REMOVE_DUPLICATES where_decl_${id})
    list(REMOVE_DUPLICATES where_def_${id})
    string(REPLACE ";" ", " declared "${where_decl_${id}}")
    string(REPLACE ";" ", " defined "${where_def_${id}}")
    string(APPEND wrong "  ${key_${id}}: declared in ${declared}; defined in ${defined}\n")
  endif()
endforeach()
if(NOT wrong STREQUAL "")
  message(FATAL_ERROR "Functions declared in one folder and defined in another:\n${wrong}")
endif()
