#!/bin/bash
# Makes the release artefacts of Palvex, all of one version, from this checkout:
#
#   build/release/palvex-plugin-VERSION.zip                   Plugins/{x86-unicode,x86-ansi,amd64-unicode}/Palvex.dll,
#                                                             Docs/Palvex/, Examples/Palvex/: unpacked into
#                                                             an NSIS folder as it is
#   build/release/palvex-server_DEBVERSION_ARCH.deb           the server, stripped, as a systemd service
#   build/release/palvex-server-dbgsym_DEBVERSION_ARCH.deb    its debug symbols (/usr/lib/debug/.build-id/)
#   build/release/SHA256SUMS                                  of the three
#
#   tools/release.sh [cmake -D options for the plug-in, as tools/build.sh takes them]
#
# The plug-in reports to the server fixed when it is built: a release for your server is
#   tools/release.sh -DPALVEX_REPORT_HOST=stats.example.com -DPALVEX_REPORT_REFERRER=http://www.example.com/
# (without them it reports to 127.0.0.1, like every default build).
#
# VERSION and DEBVERSION follow cmake/version.cmake (project(VERSION) and git describe):
# 0.3.0 for the tagged commit v0.3.0, else 0.3.0+gitN.gHASH (Debian: 0.3.0~gitN.gHASH
# before the tag), .dirty when tracked files have uncommitted changes.
#
# Everything is built afresh in build/release/work/ (the plug-in through tools/build.sh,
# the dashboard through tools/build-dashboard.sh, the server with cmake); what the
# machine lacks for that is installed first (as root, through tools/setup-machine.sh).
# Environment: PALVEX_RELEASE_DIR (default build/release), PALVEX_JOBS (default: the
# number of processors), PALVEX_DEB_MAINTAINER (the packages' Maintainer field).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=${PALVEX_RELEASE_DIR:-$root/build/release}
mkdir -p "$out"
out=$(cd "$out" && pwd)
work=$out/work
jobs=${PALVEX_JOBS:-$(nproc 2>/dev/null || echo 2)}
maintainer=${PALVEX_DEB_MAINTAINER:-Palvex developers <palvex@example.com>}
# Accepted lintian findings, each with its reason.
lintian_accepted=$root/packaging/lintian-accepted

say() { printf '\n== release: %s\n' "$*"; }
die() { echo "release: $*" >&2; exit 1; }

# log_or_die LOG COMMAND...: runs COMMAND with its output in LOG; prints LOG and stops
# when it fails.
log_or_die() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 || { cat "$log" >&2; die "failed: $* (log: $log)"; }
}

# ---- the machine ------------------------------------------------------------------
. "$root/tools/setup-lib.sh"
# Building: cross compilers, the server's libraries, node for the dashboard (what
# tools/setup-machine.sh installs). Packaging: dpkg-shlibdeps (dpkg-dev), strip, objcopy
# and readelf (binutils), lintian.
build_packages="g++-mingw-w64-i686 g++-mingw-w64-x86-64 cmake make g++ pkg-config libboost1.74-dev libssl-dev
libsqlite3-dev libpq-dev nlohmann-json3-dev"
packaging_packages="dpkg-dev binutils lintian"
# shellcheck disable=SC2086
missing=$(missing_packages $build_packages)
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || missing="$missing node"
if [ -n "$missing" ]; then
  say "the machine lacks$missing: tools/setup-machine.sh"
  [ "$(id -u)" -eq 0 ] || die "run as root (or run tools/setup-machine.sh first)"
  "$root/tools/setup-machine.sh"
fi
# shellcheck disable=SC2086
missing=$(missing_packages $packaging_packages)
if [ -n "$missing" ]; then
  say "installing$missing"
  [ "$(id -u)" -eq 0 ] || die "run as root (or install$missing)"
  flock /tmp/palvex-apt.lock sh -c "apt-get update -q && DEBIAN_FRONTEND=noninteractive \
    apt-get install -y -q --no-install-recommends $missing"
fi

rm -rf "$work"
mkdir -p "$work"
# Only this release's artefacts in the folder: no older version may be summed or shipped.
rm -f "$out"/palvex-plugin-*.zip "$out"/palvex-server_*.deb "$out"/palvex-server-dbgsym_*.deb "$out/SHA256SUMS"

# ---- builds ------------------------------------------------------------------------
say "plug-in (tools/build.sh $*)"
PALVEX_BUILD_DIR=$work/plugin "$root/tools/build.sh" "$@"

say "dashboard (tools/build-dashboard.sh)"
log_or_die "$work/dashboard.log" "$root/tools/build-dashboard.sh"

say "palvex-server"
# RelWithDebInfo: the optimised build the benchmarks measure, with the debug information
# that goes into the dbgsym package. On top, Debian's hardening flags as a Debian package
# gets them (fortified libc calls, stack protector, read-only relocations bound at start).
buildflag() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
log_or_die "$work/server.configure.log" cmake -S "$root" -B "$work/server" -DPALVEX_SERVER=ON \
  -DPALVEX_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="$(buildflag CPPFLAGS) $(buildflag CXXFLAGS)" \
  -DCMAKE_C_FLAGS="$(buildflag CPPFLAGS) $(buildflag CFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(buildflag LDFLAGS)"
log_or_die "$work/server.build.log" cmake --build "$work/server" -j "$jobs" --target palvex-server
server_bin=$work/server/server/palvex-server

# ---- one version -------------------------------------------------------------------
# Each build wrote the version it compiled in; they must agree (a commit or an edit during
# the release would split them).
read_env() { sed -n "s/^$1=//p" "$2"; }
version=$(read_env PALVEX_VERSION "$work/server/palvex-version.env")
deb_version=$(read_env PALVEX_DEB_VERSION "$work/server/palvex-version.env")
[ -n "$version" ] && [ -n "$deb_version" ] || die "no version in $work/server/palvex-version.env"
for dir in x86 x64 x86-ansi; do
  v=$(read_env PALVEX_VERSION "$work/plugin/$dir/palvex-version.env")
  [ "$v" = "$version" ] ||
    die "the plug-in's $dir build is version '$v', the server '$version': the tree changed while building"
done
shown=$("$server_bin" --version)
[ "$shown" = "palvex-server $version" ] || die "palvex-server --version says '$shown', expected 'palvex-server $version'"
case $version in *.dirty) echo "release: note: tracked files have uncommitted changes: version $version" ;; esac
# File times of the artefacts' contents: the commit's (stable from one run to the next).
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}

# ---- the plug-in zip -----------------------------------------------------------------
say "palvex-plugin-$version.zip"
zip_file=$out/palvex-plugin-$version.zip
# Entries in a fixed order with fixed times: the zip depends on its files alone.
python3 - "$work/plugin/dist" "$zip_file" "$SOURCE_DATE_EPOCH" <<'PY'
import os, sys, time, zipfile
src, dst, epoch = sys.argv[1], sys.argv[2], int(sys.argv[3])
stamp = time.gmtime(max(epoch, 315532800))[:6]  # zip times start in 1980
names = sorted(os.path.relpath(os.path.join(d, f), src) for d, _, fs in os.walk(src) for f in fs)
expected = {"Plugins/x86-unicode/Palvex.dll", "Plugins/x86-ansi/Palvex.dll", "Plugins/amd64-unicode/Palvex.dll"}
missing = expected - set(names)
if missing:
    sys.exit("release: the plug-in package lacks " + ", ".join(sorted(missing)))
with zipfile.ZipFile(dst, "w", zipfile.ZIP_DEFLATED) as z:
    for name in names:
        info = zipfile.ZipInfo(name, stamp)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = 0o644 << 16
        with open(os.path.join(src, name), "rb") as f:
            z.writestr(info, f.read())
        print("  " + name)
PY

# ---- the server packages ---------------------------------------------------------------
arch=$(dpkg --print-architecture)
pkg=$work/deb/palvex-server
dbg=$work/deb/palvex-server-dbgsym
say "palvex-server_${deb_version}_$arch.deb and its dbgsym"
mkdir -p "$pkg/DEBIAN" "$pkg/usr/bin" "$pkg/lib/systemd/system" "$pkg/etc/palvex" \
         "$pkg/usr/share/doc/palvex-server" "$dbg/DEBIAN" "$dbg/usr/share/doc"

# The debug information goes to the dbgsym package under the build id, where gdb finds it;
# the program keeps only what it runs with (as Debian's dh_strip does).
build_id=$(readelf -n "$server_bin" | sed -n 's/^ *Build ID: *\([0-9a-f]*\)$/\1/p')
[ ${#build_id} -ge 3 ] || die "$server_bin has no build id (readelf -n)"
debug_file=usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
mkdir -p "$dbg/$(dirname "$debug_file")"
objcopy --only-keep-debug --compress-debug-sections "$server_bin" "$dbg/$debug_file"
chmod 0644 "$dbg/$debug_file"
strip --remove-section=.comment --remove-section=.note -o "$pkg/usr/bin/palvex-server" "$server_bin"
chmod 0755 "$pkg/usr/bin/palvex-server"

install -m 0644 "$root/packaging/palvex-server.service" "$pkg/lib/systemd/system/palvex-server.service"
# The conf file may hold a database password: root's alone (systemd reads it as root).
install -m 0600 "$root/packaging/palvex-server.conf" "$pkg/etc/palvex/palvex-server.conf"
install -m 0644 "$root/packaging/copyright" "$pkg/usr/share/doc/palvex-server/copyright"
install -m 0644 "$root/server/README.md" "$pkg/usr/share/doc/palvex-server/README.md"
# The manual page's OPTIONS are the program's --help (tools/manpage.py).
mkdir -p "$pkg/usr/share/man/man8"
"$server_bin" --help >"$work/help.txt"
python3 "$root/tools/manpage.py" "$root/packaging/palvex-server.8.in" "$work/help.txt" "$version" \
  "$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)" | gzip -9n >"$pkg/usr/share/man/man8/palvex-server.8.gz"
chmod 0644 "$pkg/usr/share/man/man8/palvex-server.8.gz"
{
  echo "palvex-server ($deb_version) unstable; urgency=medium"
  echo
  commit=$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo "a source tree without git")
  echo "  * Release $version of Palvex, built from $commit."
  echo
  echo " -- $maintainer  $(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9n >"$pkg/usr/share/doc/palvex-server/changelog.gz"
chmod 0644 "$pkg/usr/share/doc/palvex-server/changelog.gz"
for script in postinst prerm postrm; do
  install -m 0755 "$root/packaging/$script" "$pkg/DEBIAN/$script"
done
echo /etc/palvex/palvex-server.conf >"$pkg/DEBIAN/conffiles"
chmod 0644 "$pkg/DEBIAN/conffiles"
# dpkg's own name for the debug package's doc folder: a link to the program's.
ln -s palvex-server "$dbg/usr/share/doc/palvex-server-dbgsym"

# Depends: the shared libraries the program links, with the versions their packages
# declare (dpkg-shlibdeps wants a debian/control to read, even a minimal one).
mkdir -p "$work/deb/shlibs/debian"
printf 'Source: palvex\n\nPackage: palvex-server\nArchitecture: any\n' >"$work/deb/shlibs/debian/control"
shlibs=$(cd "$work/deb/shlibs" && dpkg-shlibdeps -O "$pkg/usr/bin/palvex-server" 2>"$work/shlibdeps.log") ||
  { cat "$work/shlibdeps.log" >&2; die "dpkg-shlibdeps failed"; }
depends=$(sed -n 's/^shlibs:Depends=//p' <<<"$shlibs")
[ -n "$depends" ] || die "dpkg-shlibdeps gave no dependencies: $shlibs"
# adduser: postinst makes the palvex user with it.
depends="adduser, $depends"

installed_size() { du -k -s --exclude=DEBIAN "$1" | cut -f1; }
sed -e "s|@VERSION@|$deb_version|" -e "s|@ARCH@|$arch|" -e "s|@MAINTAINER@|$maintainer|" \
    -e "s|@INSTALLED_SIZE@|$(installed_size "$pkg")|" -e "s|@DEPENDS@|$depends|" \
    "$root/packaging/control.in" >"$pkg/DEBIAN/control"
cat >"$dbg/DEBIAN/control" <<EOF
Package: palvex-server-dbgsym
Source: palvex-server
Version: $deb_version
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $(installed_size "$dbg")
Depends: palvex-server (= $deb_version)
Section: debug
Priority: optional
Auto-Built-Package: debug-symbols
Build-Ids: $build_id
Description: debug symbols for palvex-server
 The debug information of /usr/bin/palvex-server in the palvex-server package of
 the same version, found by gdb through the program's build id.
EOF

for tree in "$pkg" "$dbg"; do
  (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 -r md5sum) \
    >"$tree/DEBIAN/md5sums"
  chmod 0644 "$tree/DEBIAN/md5sums" "$tree/DEBIAN/control"
  find "$tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
done
deb=$out/palvex-server_${deb_version}_$arch.deb
dbgsym=$out/palvex-server-dbgsym_${deb_version}_$arch.deb
# --root-owner-group: every file owned by root:root, without fakeroot.
log_or_die "$work/dpkg-deb.log" dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb"
log_or_die "$work/dpkg-deb-dbgsym.log" dpkg-deb --root-owner-group -Zxz --build "$dbg" "$dbgsym"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'

# ---- lintian ------------------------------------------------------------------------------
say "lintian"
if command -v lintian >/dev/null 2>&1; then
  # Errors and warnings fail the release, except the accepted ones (reasons in the file).
  if ! lintian --fail-on error,warning --suppress-tags-from-file "$lintian_accepted" \
       --tag-display-limit 0 "$deb" "$dbgsym" >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log" >&2
    die "lintian found problems in the packages (see above)"
  fi
  if [ -s "$work/lintian.log" ]; then sed 's/^/  /' "$work/lintian.log"; else echo "  no findings"; fi
else
  echo "  lintian is not installed: the packages were not checked"
fi

# ---- sums -----------------------------------------------------------------------------------
(cd "$out" && sha256sum "$(basename "$zip_file")" "$(basename "$deb")" "$(basename "$dbgsym")" >SHA256SUMS)
say "release $version in $out"
(cd "$out" && for f in "$(basename "$zip_file")" "$(basename "$deb")" "$(basename "$dbgsym")" SHA256SUMS; do
  printf '  %-60s %10s bytes\n' "$f" "$(wc -c <"$f")"
done)
