# The heavy palvex-server tests, included from tests/server/CMakeLists.txt once the
# palvex-server target exists:
#
#   server-durability  kill -9 under load (SQLite, and PostgreSQL below); disk full on a
#                      small tmpfs under the SQLite store (root)
#   server-pg          a throwaway PostgreSQL cluster each (tools/with-pg.sh): kill -9
#                      under load, the database halted and started again under load
#                      (503s, then recovery), two server processes writing to one database (the
#                      ingest and admin tests on PostgreSQL are registered beside them in
#                      tests/server/CMakeLists.txt)
#   e2e-server         the real plug-in against the real server on 127.0.0.1:80
#                      (tools/e2e/e2e.py server), one test per target and case, each in
#                      a network and a copy of the Wine prefix of its own,
#                      for each target whose Palvex.dll is in PALVEX_E2E_PLUGINS
#                      (tools/build.sh makes them); a missing one fails
#
# The server tests read the program from PALVEX_SERVER_BIN and the store kind from
# PALVEX_TEST_STORE (tests/server/heavy_harness.py).
find_package(Python3 COMPONENTS Interpreter REQUIRED)

set(_heavy_dir ${CMAKE_SOURCE_DIR}/tests/server)
set(_heavy_env "PALVEX_SERVER_BIN=$<TARGET_FILE:palvex-server>")
set(_with_pg ${CMAKE_SOURCE_DIR}/tools/with-pg.sh)

add_test(NAME server_durability_sqlite
         COMMAND ${Python3_EXECUTABLE} ${_heavy_dir}/durability_test.py --kills 6)
add_test(NAME server_diskfull_sqlite
         COMMAND ${Python3_EXECUTABLE} ${_heavy_dir}/diskfull_test.py)
set_tests_properties(server_durability_sqlite server_diskfull_sqlite PROPERTIES
  LABELS "server-durability" TIMEOUT 300 ENVIRONMENT "${_heavy_env}")

# A store that cannot durably commit: its WAL removed or replaced under load (then kill -9),
# a database the server may read but not write, the WAL or database shrunk under load and
# a damaged store refused at start.
add_test(NAME server_store_faults_wal
         COMMAND ${Python3_EXECUTABLE} ${_heavy_dir}/store_faults_test.py wal)
add_test(NAME server_store_faults_readonly
         COMMAND ${Python3_EXECUTABLE} ${_heavy_dir}/store_faults_test.py readonly)
add_test(NAME server_store_faults_damage
         COMMAND ${Python3_EXECUTABLE} ${_heavy_dir}/store_faults_test.py damage)
set_tests_properties(server_store_faults_wal server_store_faults_readonly server_store_faults_damage PROPERTIES
  LABELS "server-durability" TIMEOUT 300 ENVIRONMENT "${_heavy_env}")

add_test(NAME server_durability_pg
         COMMAND ${_with_pg} ${Python3_EXECUTABLE} ${_heavy_dir}/durability_test.py --kills 6)
add_test(NAME server_pg_down
         COMMAND ${_with_pg} ${Python3_EXECUTABLE} ${_heavy_dir}/pg_down_test.py)
set_tests_properties(server_durability_pg server_pg_down PROPERTIES
  LABELS "server-durability;server-pg" TIMEOUT 300 ENVIRONMENT "${_heavy_env}")

# The database's processes stopped (SIGSTOP) under load: 503s within --store-timeout.
add_test(NAME server_store_faults_pg_stopped
         COMMAND ${_with_pg} ${Python3_EXECUTABLE} ${_heavy_dir}/store_faults_test.py pg-stopped)
set_tests_properties(server_store_faults_pg_stopped PROPERTIES
  LABELS "server-durability;server-pg" TIMEOUT 300 ENVIRONMENT "${_heavy_env}")

add_test(NAME server_two_servers_pg
         COMMAND ${_with_pg} ${Python3_EXECUTABLE} ${_heavy_dir}/two_servers_test.py)
set_tests_properties(server_two_servers_pg PROPERTIES
  LABELS "server-pg" TIMEOUT 600 ENVIRONMENT "${_heavy_env}")

# The plug-ins the e2e-server cases load: the package tools/build.sh lays out.
set(PALVEX_E2E_PLUGINS ${CMAKE_SOURCE_DIR}/build/dist/Plugins CACHE PATH
    "Plugins folder (TARGET/Palvex.dll) for the e2e-server cases")
include(${CMAKE_SOURCE_DIR}/tests/e2e/cases.cmake)
palvex_e2e_targets(_targets)
foreach(_target IN LISTS _targets)
  # every case of tests/e2e/cases.txt the real server can answer on the target
  palvex_e2e_cases(_cases server ${_target})
  foreach(_case IN LISTS _cases)
    add_test(NAME e2e_server_${_case}_${_target}
             COMMAND ${PALVEX_E2E} server --plugins ${PALVEX_E2E_PLUGINS} ${_target} ${_case})
    set_tests_properties(e2e_server_${_case}_${_target} PROPERTIES
      LABELS "e2e-server" TIMEOUT 400 ENVIRONMENT "${_heavy_env}")
  endforeach()
endforeach()
