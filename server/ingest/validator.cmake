# The report validator: a small portable library that the server and the host tests link.
# Included by server/CMakeLists.txt and by tests/host; defined once.
if(NOT TARGET palvex_report_validator)
  add_library(palvex_report_validator STATIC ${CMAKE_SOURCE_DIR}/server/ingest/report_validator.cpp)
  # The wire table (report/report_wire.cpp) lives in the portable core, shared with the plug-in.
  target_link_libraries(palvex_report_validator PUBLIC palvex_core)
  target_compile_options(palvex_report_validator PRIVATE ${PALVEX_WARNINGS})
  if(PALVEX_SANITIZE)
    target_compile_options(palvex_report_validator PRIVATE
      -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  endif()
  if(PALVEX_FUZZ)
    target_compile_options(palvex_report_validator PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endif()
