# The end-to-end cases of tests/e2e/cases.txt for the CMake trees that register them (the
# cross builds: tests/e2e/e2e.cmake; the server build: tests/server/heavy.cmake).
#
# Every installer case runs through tools/isolated: a network of its own (its own
# 127.0.0.1:80 and :443) and a copy-on-write copy of the Wine prefix of its own, so
# CTest may run any number of them at once.

# palvex_e2e_isolated(<out> <target>): the command prefix that runs one case of TARGET
# in its own network and its own copy of the prefix (64-bit or win32).
function(palvex_e2e_isolated out target)
  if(target STREQUAL "amd64-unicode")
    set(${out} ${CMAKE_SOURCE_DIR}/tools/isolated --wine64 PARENT_SCOPE)
  else()
    set(${out} ${CMAKE_SOURCE_DIR}/tools/isolated --wine32 PARENT_SCOPE)
  endif()
endfunction()

# palvex_e2e_cases(<out> <target> [SERVER]): the names of the cases that run on TARGET
# (the seventh column, targets separated by commas, names it or is empty). SERVER: only
# those the real server can answer (collector mode "normal", every report expected).
function(palvex_e2e_cases out target)
  cmake_parse_arguments(PARSE_ARGV 2 _arg "SERVER" "" "")
  file(STRINGS ${CMAKE_SOURCE_DIR}/tests/e2e/cases.txt _rows REGEX "^[a-z]")
  set(_cases)
  foreach(_row IN LISTS _rows)
    string(REGEX REPLACE "[ \t]+" ";" _fields "${_row}")
    list(GET _fields 0 _case)
    list(GET _fields 3 _mode)
    list(GET _fields 4 _expect)
    if(_arg_SERVER AND NOT (_mode STREQUAL "normal" AND _expect STREQUAL "all"))
      continue()
    endif()
    list(LENGTH _fields _count)
    if(_count GREATER 6)
      list(GET _fields 6 _targets)
      string(REPLACE "," ";" _targets "${_targets}")
      if(NOT target IN_LIST _targets)
        continue()
      endif()
    endif()
    list(APPEND _cases ${_case})
  endforeach()
  set(${out} ${_cases} PARENT_SCOPE)
endfunction()
