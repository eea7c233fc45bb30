# Plug-in boundary: argument handling (portable). The entry points themselves
# (plugin/entry.cpp) are compiled into Palvex.dll only.
list(APPEND PALVEX_CORE_SRCS plugin/argument_text.cpp plugin/narrow_argument_text.cpp)
