# Cross build for NSIS x86-unicode installers (the primary target).
#
# PALVEX_THREAD_MODEL picks the mingw-w64 runtime variant. The plug-in is built with
# "win32" (no threads library to link in); the test programs need "posix", because
# GoogleTest wants std::mutex, which the win32 variant of this GCC does not have.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(PALVEX_THREAD_MODEL "win32" CACHE STRING "mingw-w64 thread model: win32 (plug-in) or posix (tests)")
set(CMAKE_C_COMPILER i686-w64-mingw32-gcc-${PALVEX_THREAD_MODEL})
set(CMAKE_CXX_COMPILER i686-w64-mingw32-g++-${PALVEX_THREAD_MODEL})
set(CMAKE_RC_COMPILER i686-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
