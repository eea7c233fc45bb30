# Hardware probes under Wine: the probes against fake platform services, and the real
# probes in two prefixes.
palvex_win_test(probes_disk_test ${CMAKE_CURRENT_SOURCE_DIR}/probes_disk_test.cpp)
palvex_win_test(probes_adapter_test ${CMAKE_CURRENT_SOURCE_DIR}/probes_adapter_test.cpp)

# The real probes in the ordinary test prefix ($WINEPREFIX) ...
palvex_win_test(probes_real_test ${CMAKE_CURRENT_SOURCE_DIR}/probes_real_test.cpp)
set_property(TEST probes_real_test APPEND PROPERTY ENVIRONMENT "GTEST_FILTER=-*NoDiskPrefix*")
# ... and in a prefix of its own ($WINEPREFIX-nodisk) whose mount manager is disabled,
# so that no disk device exists.
add_test(NAME probes_real_nodisk_test
  COMMAND sh -c "WINEPREFIX=\"\${WINEPREFIX:-/tmp/palvex-wine64-$(id -u)}-nodisk\" WINEDLLOVERRIDES=mountmgr.sys=d exec \"$0\" \"$@\""
          ${PALVEX_WINE_RUN} $<TARGET_FILE:probes_real_test>)
set_tests_properties(probes_real_nodisk_test PROPERTIES ENVIRONMENT "GTEST_FILTER=*NoDiskPrefix*;PALVEX_WINE_SECONDS=270")
target_link_libraries(probes_real_test PRIVATE iphlpapi)  # the list as the platform gives it
