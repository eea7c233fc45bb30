# Machine identity: identifier service, composition, profile file.
list(APPEND PALVEX_CORE_SRCS identity/md5.cpp identity/identity_core.cpp)
list(APPEND PALVEX_WIN_SRCS identity/machine_id.cpp identity/compose.cpp identity/profile.cpp)
