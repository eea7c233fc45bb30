# Hardware probes: adapter address and disk identity.
list(APPEND PALVEX_CORE_SRCS
  probes/adapter_rules.cpp
  probes/disk_identify.cpp)
list(APPEND PALVEX_WIN_SRCS
  probes/adapter_probe.cpp
  probes/disk_probe.cpp)
