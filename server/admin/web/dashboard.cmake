# The built dashboard that palvex-server embeds: every file under server/admin/web/dist/,
# made by tools/build-dashboard.sh (npm ci + build). dist/ is not kept in git, so a build
# without it stops here with what to run, rather than producing a program without its page.
#
# Sets:
#   PALVEX_DASHBOARD_DIST    absolute path of dist/
#   PALVEX_DASHBOARD_FILES   its files, relative to dist/ ("index.html", "assets/dashboard.js", ...)
set(PALVEX_DASHBOARD_DIST "${CMAKE_CURRENT_LIST_DIR}/dist")
if(NOT EXISTS "${PALVEX_DASHBOARD_DIST}/index.html")
  message(FATAL_ERROR
    "palvex-server: the admin dashboard is not built (no server/admin/web/dist/index.html).\n"
    "Run tools/build-dashboard.sh first (needs node and npm; tools/setup-server.sh installs them).")
endif()
file(GLOB_RECURSE PALVEX_DASHBOARD_FILES RELATIVE "${PALVEX_DASHBOARD_DIST}"
     CONFIGURE_DEPENDS "${PALVEX_DASHBOARD_DIST}/*")
list(SORT PALVEX_DASHBOARD_FILES)
