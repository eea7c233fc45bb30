# End-to-end tests: installers compiled by makensis with this build's Palvex.dll, run
# silently under Wine against tools/collector.py on 127.0.0.1:80 (tools/e2e/e2e.py collector).
# Included by the cross build.
#
# The target follows the build: amd64-unicode (wine64) for the x86_64 build, x86-unicode
# or x86-ansi (PALVEX_NSIS_CHARSET=ansi; `Unicode false` installers) under 32-bit Wine for
# the i686 builds. Each runs the cases of tests/e2e/cases.txt whose targets column names
# it (or that have none); `ctest -R` picks fewer. The amd64 build also runs the tests of
# the collector, of the checks and of the driver. A machine that cannot run 32-bit
# programs fails the x86 cases under CI=true and skips them elsewhere.
#
# Each case runs in a network and a copy of the Wine prefix of its own (tools/e2e/e2e.py,
# tests/e2e/cases.cmake): `ctest -j` runs them side by side, each with its own port 80.

# The collector can only stand in for a server on this machine.
if(NOT PALVEX_REPORT_HOST STREQUAL "127.0.0.1")
  message(STATUS "End-to-end tests left out: this build reports to ${PALVEX_REPORT_HOST}, not 127.0.0.1")
  return()
endif()

find_package(Python3 COMPONENTS Interpreter REQUIRED)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_palvex_e2e_target amd64-unicode)
elseif(PALVEX_NSIS_CHARSET STREQUAL "ansi")
  set(_palvex_e2e_target x86-ansi)
else()
  set(_palvex_e2e_target x86-unicode)
endif()

include(${CMAKE_SOURCE_DIR}/tests/e2e/cases.cmake)
palvex_e2e_cases(_palvex_e2e_cases collector ${_palvex_e2e_target})

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_palvex_e2e_timeout 180)
  add_test(NAME e2e_collector COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/e2e/collector_test.py)
  set_tests_properties(e2e_collector PROPERTIES LABELS e2e TIMEOUT 120)
  add_test(NAME e2e_check COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/e2e/check_test.py)
  set_tests_properties(e2e_check PROPERTIES LABELS e2e TIMEOUT 60)
  # The driver's case tables, its checks of stored rows and identifiers, and the
  # network and prefix copy each case gets.
  add_test(NAME e2e_driver COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/e2e/driver_test.py)
  set_tests_properties(e2e_driver PROPERTIES LABELS e2e TIMEOUT 60)
else()
  set(_palvex_e2e_timeout 400)
endif()

# The plug-in under test: the shipped build when PALVEX_TEST_DLL names it, else this one.
if(PALVEX_TEST_DLL)
  set(_palvex_e2e_dll ${PALVEX_TEST_DLL})
else()
  set(_palvex_e2e_dll $<TARGET_FILE:Palvex>)
endif()

foreach(_case IN LISTS _palvex_e2e_cases)
  set(_name e2e_${_case}_${_palvex_e2e_target})
  add_test(NAME ${_name}
           COMMAND ${PALVEX_E2E} collector --dll ${_palvex_e2e_dll} ${_palvex_e2e_target} ${_case})
  set_tests_properties(${_name} PROPERTIES
    LABELS e2e TIMEOUT ${_palvex_e2e_timeout} SKIP_RETURN_CODE 77
    ENVIRONMENT "PALVEX_E2E_REFERRER=${PALVEX_REPORT_REFERRER}")
endforeach()
