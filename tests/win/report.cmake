palvex_win_test(report_worker_test report_worker_test.cpp fake_http.cpp)
palvex_win_test(report_request_test report_request_test.cpp)
if(PALVEX_REPORT_HTTPS)
  # Checks the request arguments of the HTTPS build (port 443, INTERNET_FLAG_SECURE); the
  # tests that talk to a real server on port 80 do not apply to that build.
  set_tests_properties(report_worker_test PROPERTIES LABELS https)
endif()
