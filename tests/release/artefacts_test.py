#!/usr/bin/env python3
"""The artefacts tools/release.sh made (build/release/, or PALVEX_RELEASE_DIR), checked as
they are, without installing anything:

  - SHA256SUMS: exactly the three artefacts, each sum right;
  - the plug-in zip: the layout NSIS users unpack into their NSIS folder, each DLL built
    for its target, the docs and example of this checkout, the docs naming the version;
  - the DLLs' version information as Windows reads it (GetFileVersionInfoW and
    VerQueryValueW in a program run under wine64) and as NSIS reads it (!getdllversion);
  - the server package: control fields (Depends from dpkg-shlibdeps), conffiles,
    maintainer scripts, every file's path, mode and owner, the program stripped and
    running, its debug symbols in the dbgsym package under its build id, the unit's
    settings.
"""

import os
import re
import struct
import subprocess
import tempfile
import unittest
import zipfile

from release_lib import (ROOT, TARGETS, Release, base_version, deb_field, extract, run, unit_settings,
                         wine_run, wine_stop)

# PE machine of each package folder's DLL.
MACHINES = {"x86-unicode": 0x14C, "x86-ansi": 0x14C, "amd64-unicode": 0x8664}
WARNINGS = ["-Wall", "-Wextra", "-Werror", "-Wshadow", "-Wformat=2"]


def pe_machine(data):
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    if data[offset:offset + 4] != b"PE\0\0":
        return None
    return struct.unpack_from("<H", data, offset + 4)[0]


def elf_sections(path):
    """Section names of an ELF file (readelf -S -W)."""
    out = run(["readelf", "-S", "-W", path])
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", out, re.M))


def build_id(path):
    return re.search(r"Build ID:\s*([0-9a-f]+)", run(["readelf", "-n", path])).group(1)


class ReleaseArtefactsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.release = Release()
        cls.tmp = tempfile.TemporaryDirectory(prefix="palvex-release-test-")
        cls.unzipped = os.path.join(cls.tmp.name, "zip")
        with zipfile.ZipFile(cls.release.zip) as z:
            z.extractall(cls.unzipped)
            cls.zip_names = sorted(z.namelist())
        cls.server = os.path.join(cls.tmp.name, "server")
        cls.dbg = os.path.join(cls.tmp.name, "dbgsym")
        extract(cls.release.deb, cls.server)
        extract(cls.release.dbgsym, cls.dbg)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_version_is_the_projects(self):
        base = base_version()
        self.assertRegex(self.release.version, rf"^{re.escape(base)}(\+git\d+\.g[0-9a-f]+(\.dirty)?|\+dirty)?$")
        number = re.search(r"\+git(\d+)\.", self.release.version)
        if number:
            self.assertEqual(int(number.group(1)), self.release.build_number)

    def test_sums_cover_exactly_the_artefacts(self):
        with open(self.release.sums) as f:
            lines = f.read().splitlines()
        listed = sorted(line.split(None, 1)[1].lstrip("*") for line in lines)
        self.assertEqual(listed, sorted(os.path.basename(p) for p in (self.release.zip, self.release.deb,
                                                                      self.release.dbgsym)))
        # sha256sum -c: every file there and each sum right
        run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=os.path.dirname(self.release.sums))

    def test_zip_layout(self):
        self.assertEqual(self.zip_names, sorted([f"Plugins/{t}/Palvex.dll" for t in TARGETS] +
                                                ["Docs/Palvex/README.md", "Examples/Palvex/Palvex.nsi"]))
        for target, machine in MACHINES.items():
            with self.subTest(target):
                with open(os.path.join(self.unzipped, "Plugins", target, "Palvex.dll"), "rb") as f:
                    self.assertEqual(pe_machine(f.read()), machine)
        for packaged, source in (("Docs/Palvex/README.md", "docs/Palvex/README.md"),
                                 ("Examples/Palvex/Palvex.nsi", "examples/Palvex.nsi")):
            with self.subTest(packaged), open(os.path.join(self.unzipped, packaged), "rb") as a, \
                    open(os.path.join(ROOT, source), "rb") as b:
                self.assertEqual(a.read(), b.read())

    def test_docs_name_the_version(self):
        with open(os.path.join(self.unzipped, "Docs", "Palvex", "README.md")) as f:
            found = re.search(rf"\bPalvex {re.escape(base_version())}\b", f.read())
        self.assertTrue(found, f"Docs/Palvex/README.md does not say 'Palvex {base_version()}'")

    def test_dll_version_information_as_windows_reads_it(self):
        exe = os.path.join(self.tmp.name, "verinfo.exe")
        run(["x86_64-w64-mingw32-gcc", "-municode", "-O1", *WARNINGS, "-o", exe,
             os.path.join(ROOT, "tests", "release", "verinfo.c"), "-lversion"])
        dlls = [os.path.join(self.unzipped, "Plugins", t, "Palvex.dll") for t in TARGETS]
        try:
            rc, out = wine_run([exe, *("Z:" + d.replace("/", "\\") for d in dlls)])
        finally:
            wine_stop()
        self.assertEqual(rc, 0, out)
        blocks = out.split("file=")[1:]
        self.assertEqual(len(blocks), 3, out)
        numbers = f"{base_version()}.{self.release.build_number}"
        for target, block in zip(TARGETS, blocks):
            with self.subTest(target):
                lines = block.splitlines()[1:]
                self.assertEqual(sorted(lines), sorted([
                    f"FILEVERSION={numbers}", f"PRODUCTVERSION={numbers}", "FILETYPE=2",
                    "Translation=0409-04b0",
                    "string:CompanyName=Palvex",
                    f"string:FileDescription=Palvex statistics plug-in for NSIS ({target})",
                    f"string:FileVersion={self.release.version}",
                    "string:InternalName=Palvex",
                    "string:LegalCopyright=Copyright (C) 2026 the Palvex authors",
                    "string:OriginalFilename=Palvex.dll",
                    "string:ProductName=Palvex",
                    f"string:ProductVersion={self.release.version}"]))

    def test_dll_version_as_nsis_reads_it(self):
        numbers = f"{base_version()}.{self.release.build_number}"
        for target in TARGETS:
            with self.subTest(target):
                dll = os.path.join(self.unzipped, "Plugins", target, "Palvex.dll")
                script = os.path.join(self.tmp.name, f"getdllversion-{target}.nsi")
                with open(script, "w") as f:
                    f.write(f'!getdllversion "{dll}" V_\n'
                            '!echo "version=${V_1}.${V_2}.${V_3}.${V_4}"\n'
                            f'OutFile "{self.tmp.name}/getdllversion-{target}.exe"\n'
                            "Section\nSectionEnd\n")
                out = run(["makensis", "-V4", script])
                self.assertIn(f"version={numbers} ", out)

    def test_server_package_control(self):
        deb = self.release.deb
        expected = {"Package": "palvex-server", "Version": self.release.deb_version,
                    "Architecture": self.release.arch}
        for field, value in expected.items():
            self.assertEqual(deb_field(deb, field), value, field)
        self.assertRegex(deb_field(deb, "Maintainer"), r"^[^<>]+ <[^<>@\s]+@[^<>@\s]+>$")
        self.assertGreater(int(deb_field(deb, "Installed-Size")),
                           os.path.getsize(os.path.join(self.server, "usr/bin/palvex-server")) // 1024)
        # dpkg-shlibdeps: each library the program links, with the version its package
        # declares; adduser for postinst.
        depends = [d.strip() for d in deb_field(deb, "Depends").split(",")]
        names = {d.split()[0] for d in depends}
        for lib in ("libc6", "libstdc++6", "libssl3", "libsqlite3-0", "libpq5", "adduser"):
            self.assertIn(lib, names, depends)
        self.assertTrue(any(d.startswith("libc6 (>= ") for d in depends), depends)
        self.assertEqual(run(["dpkg-deb", "--info", deb, "conffiles"]).split(), ["/etc/palvex/palvex-server.conf"])
        members = self._tar_listing(["dpkg-deb", "--ctrl-tarfile", deb])
        for script in ("postinst", "prerm", "postrm"):
            with self.subTest(script):
                self.assertEqual(members.get(f"./{script}"), ("-rwxr-xr-x", "root/root"))
                text = run(["dpkg-deb", "--info", deb, script])
                self.assertTrue(text.startswith("#!/bin/sh\n"))
                run(["sh", "-n"], input=text)

    def _tar_listing(self, producer):
        """{path: (mode, owner)} of the tar a command writes (tar -tv)."""
        tar = subprocess.run(producer, capture_output=True, check=True).stdout
        listing = subprocess.run(["tar", "-tvf", "-"], input=tar, capture_output=True, check=True).stdout.decode()
        entries = {}
        for line in listing.splitlines():
            parts = line.split()
            path = parts[5] if len(parts) > 5 else ""
            entries[path] = (parts[0], parts[1])
        return entries

    def test_server_package_files(self):
        entries = self._tar_listing(["dpkg-deb", "--fsys-tarfile", self.release.deb])
        files = {
            "./usr/bin/palvex-server": "-rwxr-xr-x",
            "./lib/systemd/system/palvex-server.service": "-rw-r--r--",
            "./etc/palvex/palvex-server.conf": "-rw-------",
            "./usr/share/doc/palvex-server/copyright": "-rw-r--r--",
            "./usr/share/doc/palvex-server/changelog.gz": "-rw-r--r--",
            "./usr/share/doc/palvex-server/README.md": "-rw-r--r--",
            "./usr/share/man/man8/palvex-server.8.gz": "-rw-r--r--",
        }
        self.assertEqual({p: m for p, (m, _) in entries.items() if not m.startswith("d")}, files)
        for path, (mode, owner) in entries.items():
            with self.subTest(path):
                self.assertEqual(owner, "root/root")
                if mode.startswith("d"):
                    self.assertEqual(mode, "drwxr-xr-x")

    def test_server_program_stripped_and_its_symbols_in_dbgsym(self):
        program = os.path.join(self.server, "usr/bin/palvex-server")
        sections = elf_sections(program)
        self.assertFalse({s for s in sections if s.startswith(".debug") or s == ".symtab"}, sections)
        self.assertEqual(run([program, "--version"]), f"palvex-server {self.release.version}\n")
        ident = build_id(program)
        debug = os.path.join(self.dbg, "usr/lib/debug/.build-id", ident[:2], ident[2:] + ".debug")
        self.assertTrue(os.path.isfile(debug), f"no {debug} in the dbgsym package")
        self.assertEqual(build_id(debug), ident)
        self.assertIn(".debug_info", elf_sections(debug))
        self.assertIn(".symtab", elf_sections(debug))
        dbgsym = self.release.dbgsym
        self.assertEqual(deb_field(dbgsym, "Package"), "palvex-server-dbgsym")
        self.assertEqual(deb_field(dbgsym, "Depends"), f"palvex-server (= {self.release.deb_version})")
        self.assertEqual(deb_field(dbgsym, "Build-Ids"), ident)

    def test_unit_settings(self):
        with open(os.path.join(self.server, "lib/systemd/system/palvex-server.service")) as f:
            settings = unit_settings(f.read())
        service = {key: values for (section, key), values in settings.items() if section == "Service"}
        required = {
            "User": "palvex", "Group": "palvex",
            "AmbientCapabilities": "CAP_NET_BIND_SERVICE", "CapabilityBoundingSet": "CAP_NET_BIND_SERVICE",
            "StateDirectory": "palvex", "WorkingDirectory": "/var/lib/palvex",
            "EnvironmentFile": "/etc/palvex/palvex-server.conf",
            "ExecStart": "/usr/bin/palvex-server $PALVEX_SERVER_ARGS",
            "ProtectSystem": "strict", "ProtectHome": "yes", "PrivateTmp": "yes", "NoNewPrivileges": "yes",
            "RestrictAddressFamilies": "AF_INET AF_INET6 AF_UNIX", "SystemCallFilter": "@system-service",
            "Restart": "on-failure", "KillSignal": "SIGTERM",
        }
        for key, value in required.items():
            with self.subTest(key):
                self.assertEqual(service.get(key), [value])
        self.assertEqual(settings.get(("Install", "WantedBy")), ["multi-user.target"])


if __name__ == "__main__":
    unittest.main()
