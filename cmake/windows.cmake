# Cross build: Palvex.dll, the diagnostic program, the Windows test programs.

# ---- Build-time settings ---------------------------------------------------------
# The report server and the referrer are fixed when the plug-in is built. The defaults
# point at this machine, so that a default build never reports to a stranger.
set(PALVEX_REPORT_HOST "127.0.0.1" CACHE STRING "Host name or IP address of the statistics server")
set(PALVEX_REPORT_REFERRER "http://127.0.0.1/" CACHE STRING "Absolute http URL sent as the referrer")
# Reports over HTTPS: port 443 and a TLS connection whose certificate WinINet checks
# (chain and host name) as it does for every HTTPS request. Off: plain HTTP on port 80.
option(PALVEX_REPORT_HTTPS "Send reports over HTTPS (port 443, certificate checked)" OFF)
if(NOT PALVEX_REPORT_HTTPS MATCHES "^(ON|OFF|on|off|On|Off|TRUE|FALSE|true|false|YES|NO|yes|no|1|0)$")
  message(FATAL_ERROR "PALVEX_REPORT_HTTPS='${PALVEX_REPORT_HTTPS}' is not ON or OFF")
endif()
if(PALVEX_REPORT_HTTPS)
  set(PALVEX_REPORT_HTTPS_VALUE 1)
else()
  set(PALVEX_REPORT_HTTPS_VALUE 0)
endif()

# A plain host name (labels of letters, digits and hyphens, no leading or trailing
# hyphen) or a dotted IPv4 address: nothing that could carry a port, a path, a user
# name or a quote into the generated source.
if(NOT PALVEX_REPORT_HOST MATCHES "^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?)*$"
   OR PALVEX_REPORT_HOST MATCHES "-\\." OR PALVEX_REPORT_HOST MATCHES "\\.-")
  message(FATAL_ERROR "PALVEX_REPORT_HOST='${PALVEX_REPORT_HOST}' is not a plain host name or IP address "
                      "(letters, digits, hyphens and dots only; no scheme, port, path or user name)")
endif()
string(LENGTH "${PALVEX_REPORT_HOST}" _host_len)
if(_host_len GREATER 253)
  message(FATAL_ERROR "PALVEX_REPORT_HOST is longer than 253 characters")
endif()
# An absolute http URL made of printable ASCII without blanks, quotes or backslashes.
if(NOT PALVEX_REPORT_REFERRER MATCHES "^http://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?(/[!#-&(-\\[^-~]*)?$"
   OR PALVEX_REPORT_REFERRER MATCHES "[\\\\\"]")
  message(FATAL_ERROR "PALVEX_REPORT_REFERRER='${PALVEX_REPORT_REFERRER}' is not an absolute http URL "
                      "(http://host[:port][/path], printable ASCII without blanks or quotes)")
endif()
# The installers the plug-in is built for: "unicode" (NSIS 3's default; the x86-unicode and
# amd64-unicode packages) or "ansi" (NSIS 3 scripts with `Unicode false` and NSIS 2
# installers; the x86-ansi package, 32-bit only). Only the installer's stack text differs:
# narrow text in the installer's code page, converted to UTF-16 as it is popped.
set(PALVEX_NSIS_CHARSET "unicode" CACHE STRING "Installers the plug-in is built for: unicode or ansi")
set_property(CACHE PALVEX_NSIS_CHARSET PROPERTY STRINGS unicode ansi)
if(PALVEX_NSIS_CHARSET STREQUAL "ansi")
  if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
    message(FATAL_ERROR "PALVEX_NSIS_CHARSET=ansi: ANSI installers are 32-bit only (use cmake/toolchain-i686.cmake)")
  endif()
  add_compile_definitions(PALVEX_NSIS_ANSI)
elseif(NOT PALVEX_NSIS_CHARSET STREQUAL "unicode")
  message(FATAL_ERROR "PALVEX_NSIS_CHARSET='${PALVEX_NSIS_CHARSET}' is not unicode or ansi")
endif()

configure_file(${CMAKE_SOURCE_DIR}/report/report_settings.h.in ${CMAKE_BINARY_DIR}/generated/report/report_settings.h @ONLY)

# ---- Common flags ---------------------------------------------------------------
# Unicode Win32 API, small code, no GCC runtime DLLs: the plug-in must import only
# DLLs that ship with Windows.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601 NOMINMAX)
add_compile_options(-Os -ffunction-sections -fdata-sections)
# The library and its core are built without C++ exceptions: their runtime would be most of
# the DLL (see report/queue_allocator.h for how the queue copes with a failed allocation).
# _GLIBCXX_ASSERTIONS also makes std::string's members compile into our own objects
# (without exceptions) instead of coming from the runtime's prebuilt copy, which is built
# with exceptions and would bring their whole runtime back; it adds bounds checks too.
set(PALVEX_NO_EXCEPTIONS -fno-exceptions -D_GLIBCXX_ASSERTIONS)
if(CMAKE_SIZEOF_VOID_P EQUAL 4)
  # x86 unwind tables serve only C++ exceptions; x64 keeps them, the platform walks them.
  list(APPEND PALVEX_NO_EXCEPTIONS -fno-asynchronous-unwind-tables)
endif()
add_link_options(-static -static-libgcc -static-libstdc++ -Wl,--gc-sections)

add_library(palvex_shell STATIC ${PALVEX_WIN_SRCS})
target_link_libraries(palvex_shell PUBLIC palvex_core wininet netapi32 shlwapi shell32 advapi32)
target_compile_options(palvex_shell PRIVATE ${PALVEX_WARNINGS} ${PALVEX_NO_EXCEPTIONS})
target_compile_options(palvex_core PRIVATE ${PALVEX_NO_EXCEPTIONS})

# ---- The plug-in ----------------------------------------------------------------
# Its VERSIONINFO (plugin/Palvex.rc) is compiled by the toolchain's windres; the version
# header it includes is made again at every build (cmake/version.cmake).
enable_language(RC)
add_library(Palvex SHARED plugin/entry.cpp plugin/cxx_runtime.cpp plugin/Palvex.def plugin/Palvex.rc)
add_dependencies(Palvex palvex_version)
set_target_properties(Palvex PROPERTIES PREFIX "" OUTPUT_NAME Palvex)
target_link_libraries(Palvex PRIVATE palvex_shell)
target_compile_options(Palvex PRIVATE ${PALVEX_WARNINGS} ${PALVEX_NO_EXCEPTIONS})
target_link_options(Palvex PRIVATE -s -Wl,--enable-stdcall-fixup)

# ---- Tools, tests ---------------------------------------------------------------
add_subdirectory(tools)
enable_testing()
# Only DLLs that ship with Windows may be imported.
string(REGEX REPLACE "g\\+\\+-(win32|posix)$" "objdump" PALVEX_OBJDUMP "${CMAKE_CXX_COMPILER}")
add_test(NAME palvex_imports COMMAND ${CMAKE_SOURCE_DIR}/tools/check-imports.sh ${PALVEX_OBJDUMP} $<TARGET_FILE:Palvex>)
if(PALVEX_BUILD_TESTS)
  add_subdirectory(tests/win)
  include(${CMAKE_SOURCE_DIR}/tests/e2e/e2e.cmake)
  include(${CMAKE_SOURCE_DIR}/tests/e2e/https.cmake)
endif()
