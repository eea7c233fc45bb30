# The dashboard in a real browser (label server-browser): palvex-server with a fresh SQLite
# store, reports sent to its ingest port, the page opened in Debian's chromium through
# playwright-core (from server/admin/web/node_modules, installed by tools/build-dashboard.sh).
# Included from tests/server/CMakeLists.txt; needs the palvex-server target.
find_program(PALVEX_NODE node)
set(PALVEX_CHROMIUM /usr/bin/chromium CACHE FILEPATH "Chromium for the dashboard test")
if(NOT PALVEX_NODE)
  message(FATAL_ERROR "node not found: tools/setup-server.sh installs it")
endif()
if(NOT TARGET palvex-server)
  message(FATAL_ERROR "tests/server/dashboard.cmake: include it after the palvex-server target")
endif()
add_test(NAME server_dashboard_browser
         COMMAND ${PALVEX_NODE} ${CMAKE_SOURCE_DIR}/tests/server/dashboard_test.mjs
                 --server $<TARGET_FILE:palvex-server>
                 --chromium ${PALVEX_CHROMIUM}
                 --web ${CMAKE_SOURCE_DIR}/server/admin/web)
set_tests_properties(server_dashboard_browser PROPERTIES LABELS server-browser TIMEOUT 180)
