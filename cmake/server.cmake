# Server build: palvex-server and its tests. An optimised build unless asked otherwise
# (the benchmark measures this program); -DPALVEX_SANITIZE=ON runs it under
# AddressSanitizer/UndefinedBehaviorSanitizer.
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()
option(PALVEX_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(PALVEX_SANITIZE)
  set(PALVEX_SAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -g)
endif()

enable_testing()
add_subdirectory(server)
if(PALVEX_BUILD_TESTS)
  add_subdirectory(tests/server)
endif()
