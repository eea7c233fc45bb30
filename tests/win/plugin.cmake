# The entry points are tested through a real Palvex.dll copied next to the program: by
# default the one this build makes; PALVEX_TEST_DLL names another (the shipped build of
# the plug-in, made with the win32 runtime variant, when this build is the posix one).
set(PALVEX_TEST_DLL "" CACHE FILEPATH "Palvex.dll the entry-point tests load (default: this build's)")
palvex_win_test(plugin_entry_test plugin_entry_test.cpp)
if(PALVEX_TEST_DLL)
  set(_dll ${PALVEX_TEST_DLL})
else()
  set(_dll $<TARGET_FILE:Palvex>)
  add_dependencies(plugin_entry_test Palvex)
endif()
add_custom_command(TARGET plugin_entry_test POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${_dll} $<TARGET_FILE_DIR:plugin_entry_test>/Palvex.dll)
