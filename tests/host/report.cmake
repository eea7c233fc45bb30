palvex_host_test(report_text_test report_text_test.cpp)

# The server's report validator reads what the formatter above writes.
include(${CMAKE_SOURCE_DIR}/server/ingest/validator.cmake)
palvex_host_test(report_validator_test report_validator_test.cpp)
target_link_libraries(report_validator_test PRIVATE palvex_report_validator)
