# Portable halves of the hardware probes: disk texts and descriptor decoding, adapter rank
# and selection rules.
palvex_host_test(probes_disk_text_test ${CMAKE_CURRENT_SOURCE_DIR}/probes_disk_text_test.cpp)
palvex_host_test(probes_adapter_rules_test ${CMAKE_CURRENT_SOURCE_DIR}/probes_adapter_rules_test.cpp)
