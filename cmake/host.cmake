# Host build: the portable core under sanitizers, its unit tests and fuzz targets.
option(PALVEX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" ON)
option(PALVEX_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(PALVEX_SANITIZE)
  set(PALVEX_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
  target_compile_options(palvex_core PRIVATE ${PALVEX_SAN_FLAGS})
  target_link_options(palvex_core PUBLIC ${PALVEX_SAN_FLAGS})
endif()

if(PALVEX_FUZZ)
  target_compile_options(palvex_core PRIVATE -fsanitize=fuzzer-no-link)
endif()

enable_testing()
if(PALVEX_BUILD_TESTS)
  add_subdirectory(tests/host)
endif()
if(PALVEX_FUZZ)
  add_subdirectory(tests/fuzz)
endif()
