# The end-to-end targets and cases for the CMake trees that register installer cases (the
# cross builds: tests/e2e/e2e.cmake, https.cmake; the server build:
# tests/server/heavy.cmake). The driver, tools/e2e/e2e.py, is the one reader of
# tests/e2e/targets.txt and cases.txt: CMake asks it at configure time.
#
# Every case the driver runs is in a network and a copy-on-write copy of the Wine prefix
# of its own, so CTest may run any number of them at once.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
set(PALVEX_E2E ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/e2e/e2e.py)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/tests/e2e/targets.txt ${CMAKE_SOURCE_DIR}/tests/e2e/cases.txt)

# _palvex_e2e_ask(<out> <driver arguments>...): the first word of each line the driver prints.
function(_palvex_e2e_ask out)
  execute_process(COMMAND ${PALVEX_E2E} ${ARGN} OUTPUT_VARIABLE _text RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "tools/e2e/e2e.py ${ARGN} failed (${_rc})")
  endif()
  string(REGEX REPLACE "[ \t][^\n]*" "" _text "${_text}")
  string(REGEX REPLACE "\n$" "" _text "${_text}")
  string(REPLACE "\n" ";" _text "${_text}")
  set(${out} ${_text} PARENT_SCOPE)
endfunction()

# palvex_e2e_targets(<out> [HTTPS]): the targets (HTTPS: those the HTTPS variant runs on).
function(palvex_e2e_targets out)
  cmake_parse_arguments(PARSE_ARGV 1 _arg "HTTPS" "" "")
  if(_arg_HTTPS)
    _palvex_e2e_ask(_targets targets --https)
  else()
    _palvex_e2e_ask(_targets targets)
  endif()
  set(${out} ${_targets} PARENT_SCOPE)
endfunction()

# palvex_e2e_cases(<out> <kind> <target>): the cases of KIND (collector, server, https)
# that run on TARGET.
function(palvex_e2e_cases out kind target)
  _palvex_e2e_ask(_cases cases --kind ${kind} ${target})
  set(${out} ${_cases} PARENT_SCOPE)
endfunction()
