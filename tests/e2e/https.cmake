# End-to-end tests of the HTTPS build (PALVEX_REPORT_HTTPS=ON, PALVEX_REPORT_HOST=localhost):
# installers compiled by makensis with this build's Palvex.dll (or PALVEX_TEST_DLL), run
# under Wine against tools/collector.py speaking TLS on 127.0.0.1:443, with a test
# authority made at test time and trusted only in the test's own Wine prefix
# (tools/e2e/e2e.py https). The x64 build runs them under wine64 (amd64-unicode), the
# x86 build under 32-bit Wine (x86-unicode). Label "https"; the fake-WinINet test of the
# request arguments (report_worker_test) carries the label too, so
#   ctest -L https
# runs everything the HTTPS build adds. Each case runs in a network and a copy of the Wine
# prefix of its own (tools/e2e/e2e.py): its port 443 is nobody else's.
if(NOT PALVEX_REPORT_HTTPS)
  return()
endif()
if(NOT PALVEX_REPORT_HOST STREQUAL "localhost")
  message(STATUS "HTTPS end-to-end tests left out: this build reports to ${PALVEX_REPORT_HOST}, not localhost")
  return()
endif()

# Trusts the test authority inside a Wine prefix: built for the architecture of the prefix.
add_executable(https_trust_ca ${CMAKE_SOURCE_DIR}/tests/e2e/https_trust_ca.cpp)
target_compile_options(https_trust_ca PRIVATE ${PALVEX_WARNINGS} -municode)
target_link_options(https_trust_ca PRIVATE -municode)
target_link_libraries(https_trust_ca PRIVATE crypt32 ws2_32)
# Records the plug-in's debugger output beside the installer, in the same prefix.
add_executable(https_debug_listen ${CMAKE_SOURCE_DIR}/tests/e2e/https_debug_listen.cpp)
target_compile_options(https_debug_listen PRIVATE ${PALVEX_WARNINGS} -municode)
target_link_options(https_debug_listen PRIVATE -municode)

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(_palvex_https_target amd64-unicode)
  set(_palvex_https_timeout 180)
else()
  set(_palvex_https_target x86-unicode)
  set(_palvex_https_timeout 400)
endif()
include(${CMAKE_SOURCE_DIR}/tests/e2e/cases.cmake)
palvex_e2e_cases(_palvex_https_cases https ${_palvex_https_target})
if(PALVEX_TEST_DLL)
  set(_palvex_https_dll ${PALVEX_TEST_DLL})
else()
  set(_palvex_https_dll $<TARGET_FILE:Palvex>)
endif()

foreach(_case IN LISTS _palvex_https_cases)
  set(_name e2e_https_${_case}_${_palvex_https_target})
  add_test(NAME ${_name}
           COMMAND ${PALVEX_E2E} https --dll ${_palvex_https_dll}
                   --trust $<TARGET_FILE:https_trust_ca> --listener $<TARGET_FILE:https_debug_listen>
                   ${_palvex_https_target} ${_case})
  set_tests_properties(${_name} PROPERTIES
    LABELS "e2e;https" TIMEOUT ${_palvex_https_timeout} SKIP_RETURN_CODE 77
    ENVIRONMENT "PALVEX_E2E_REFERRER=${PALVEX_REPORT_REFERRER}")
endforeach()

# The same build against palvex-server with TLS (tools/e2e/e2e.py https-server): the
# rows the server stores are the installer's calls. PALVEX_HTTPS_SERVER names the
# palvex-server program (built with -DPALVEX_SERVER=ON); the case is registered only then.
set(PALVEX_HTTPS_SERVER "" CACHE FILEPATH "palvex-server for the HTTPS end-to-end case against the real server")
if(PALVEX_HTTPS_SERVER)
  set(_name e2e_https_server_${_palvex_https_target})
  add_test(NAME ${_name}
           COMMAND ${PALVEX_E2E} https-server --dll ${_palvex_https_dll}
                   --trust $<TARGET_FILE:https_trust_ca> --server ${PALVEX_HTTPS_SERVER} ${_palvex_https_target})
  set_tests_properties(${_name} PROPERTIES
    LABELS "e2e;https" TIMEOUT ${_palvex_https_timeout})
endif()
