"""What the release tests share: where tools/release.sh put the release, its version,
its artefacts' names, and small helpers around dpkg-deb and Wine."""

import os
import re
import subprocess

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RELEASE_DIR = os.path.abspath(os.environ.get("PALVEX_RELEASE_DIR", os.path.join(ROOT, "build", "release")))
WORK = os.path.join(RELEASE_DIR, "work")
TARGETS = ("x86-unicode", "x86-ansi", "amd64-unicode")
# Wine prefix of the release tests (booted once, then reused).
WINE_PREFIX = os.environ.get("PALVEX_RELEASE_PREFIX64", f"/tmp/palvex-release-wine64-{os.getuid()}")


def run(cmd, **kwargs):
    """Runs cmd; returns its stdout (text). Raises with its output when it fails."""
    r = subprocess.run(cmd, capture_output=True, text=True, **kwargs)
    if r.returncode != 0:
        raise AssertionError(f"{' '.join(cmd)} exited {r.returncode}:\n{r.stdout}{r.stderr}")
    return r.stdout


def read_env(path):
    values = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            values[key] = value
    return values


def base_version():
    """X.Y.Z of project(VERSION) in the top-level CMakeLists.txt."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(Palvex VERSION (\d+\.\d+\.\d+)", f.read()).group(1)


class Release:
    """The release tools/release.sh made: its versions (as the server build computed
    them), the VERSIONINFO build number, and the artefacts' paths."""

    def __init__(self):
        env = read_env(os.path.join(WORK, "server", "palvex-version.env"))
        self.version = env["PALVEX_VERSION"]
        self.deb_version = env["PALVEX_DEB_VERSION"]
        with open(os.path.join(WORK, "server", "generated", "palvex_version.h")) as f:
            self.build_number = int(re.search(r"#define PALVEX_VERSION_BUILD (\d+)", f.read()).group(1))
        self.arch = run(["dpkg", "--print-architecture"]).strip()
        self.zip = os.path.join(RELEASE_DIR, f"palvex-plugin-{self.version}.zip")
        self.deb = os.path.join(RELEASE_DIR, f"palvex-server_{self.deb_version}_{self.arch}.deb")
        self.dbgsym = os.path.join(RELEASE_DIR, f"palvex-server-dbgsym_{self.deb_version}_{self.arch}.deb")
        self.sums = os.path.join(RELEASE_DIR, "SHA256SUMS")


def deb_field(deb, field):
    return run(["dpkg-deb", "--field", deb, field]).strip()


def extract(deb, dest):
    """Unpacks the data of deb into dest (dpkg-deb -x)."""
    run(["dpkg-deb", "-x", deb, dest])


def unit_settings(text):
    """The [Service] (and other) settings of a unit file: {(section, key): [values...]}."""
    settings, section = {}, None
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("[") and line.endswith("]"):
            section = line[1:-1]
            continue
        key, _, value = line.partition("=")
        settings.setdefault((section, key.strip()), []).append(value.strip())
    return settings


def environment_file(text):
    """KEY=VALUE lines as systemd's EnvironmentFile= reads them (one pair of surrounding
    quotes taken off; comments and blank lines skipped)."""
    values = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        key, _, value = line.partition("=")
        value = value.strip()
        if len(value) >= 2 and value[0] == value[-1] and value[0] in "\"'":
            value = value[1:-1]
        values[key.strip()] = value
    return values


def wine_run(args, timeout=300):
    """Runs a Windows program under wine64 in the release tests' prefix (tools/wine-run);
    returns (exit code, output)."""
    env = dict(os.environ, WINEPREFIX=WINE_PREFIX)
    r = subprocess.run([os.path.join(ROOT, "tools", "wine-run"), *args], capture_output=True, text=True,
                       env=env, timeout=timeout)
    return r.returncode, r.stdout + r.stderr


def wine_stop():
    """Ends the prefix's Wine processes (wineserver and its helpers)."""
    subprocess.run(["wineserver", "-k"], env=dict(os.environ, WINEPREFIX=WINE_PREFIX),
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
