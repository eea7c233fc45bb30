#!/usr/bin/env python3
"""The server package on this machine: installed with dpkg, its service run, removed and
purged, leaving the machine as it was.

  1. dpkg -i (apt-get -f install when a dependency is missing): the palvex system user
     and group, /var/lib/palvex theirs (0750), the conf file root's (0600) and a conffile,
     the unit enabled, `systemd-analyze verify` silent on the installed unit and its
     offline security exposure low.
  2. The unit's ExecStart, expanded from its EnvironmentFile= as systemd does, run as its
     User=/Group= with only its capabilities and no_new_privs, in its WorkingDirectory=,
     inside a network namespace of its own (tests/release/service_case.sh): it binds port
     80 as the palvex user and stores the reports of a real installer (the release zip's
     example and amd64-unicode DLL, under wine64); SIGTERM ends it with exit code 0; every
     system call it made is one that SystemCallFilter=@system-service allows.
  3. dpkg -r keeps the conf file, the user and the store; dpkg -P removes the user and
     group, /etc/palvex and /var/lib/palvex, and every trace in systemd's folders.

Where systemd is not PID 1 (containers), nothing can start the service through systemd:
the test says so, and step 2 is the unit's command run by hand as described, not the
service started by systemd (its mount and seccomp sandboxing are not applied; the system
calls are compared with the filter instead).

Runs as root. Refuses to start when palvex-server is installed or a palvex user, group or
folder exists: it would take them away.
"""

import grp
import os
import pwd
import re
import shlex
import subprocess
import tempfile
import unittest
import zipfile

from release_lib import ROOT, WINE_PREFIX, Release, environment_file, run, unit_settings

PACKAGE = "palvex-server"
UNIT = "/lib/systemd/system/palvex-server.service"
# Capabilities the unit may name, with their bit numbers (linux/capability.h).
CAPABILITY_BITS = {"CAP_NET_BIND_SERVICE": 10}
# Where the package's traces show: these must be the same after the purge as before.
# The project's lock around apt and dpkg (tools/setup-server.sh): setup scripts running at
# the same time wait for each other instead of failing on dpkg's own lock.
APT_LOCK = ["flock", "/tmp/palvex-apt.lock"]
WATCHED = ["/etc/systemd/system", "/var/lib/systemd/deb-systemd-helper-enabled",
           "/var/lib/systemd/deb-systemd-helper-masked", "/etc/palvex", "/var/lib/palvex"]


def package_status():
    """dpkg's status of the package, "absent" when dpkg has no trace of it."""
    r = subprocess.run(["dpkg-query", "-W", "-f", "${Status}", PACKAGE], capture_output=True, text=True)
    status = r.stdout.strip() if r.returncode == 0 else ""
    return "absent" if status in ("", "unknown ok not-installed") else status


def snapshot():
    """Users and groups named palvex, and every path (with its link target) in WATCHED."""
    paths = []
    for top in WATCHED:
        for folder, dirs, files in os.walk(top):
            for name in dirs + files:
                path = os.path.join(folder, name)
                paths.append((path, os.readlink(path) if os.path.islink(path) else None))
    return {"users": sorted(p.pw_name for p in pwd.getpwall() if "palvex" in p.pw_name),
            "groups": sorted(g.gr_name for g in grp.getgrall() if "palvex" in g.gr_name),
            "paths": sorted(paths, key=lambda p: p[0])}


def owner_and_mode(path):
    st = os.stat(path)
    return pwd.getpwuid(st.st_uid).pw_name, grp.getgrgid(st.st_gid).gr_name, oct(st.st_mode & 0o7777)


def system_service_calls():
    """Every system call name in @system-service, its nested groups expanded
    (systemd-analyze syscall-filter lists each group with its members)."""
    groups, current = {}, None
    for line in run(["systemd-analyze", "syscall-filter"]).splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), set())
        elif line.strip() and not line.strip().startswith("#") and current is not None:
            current.add(line.strip())

    def expand(name, seen):
        calls = set()
        for member in groups.get(name, ()):
            if member.startswith("@"):
                if member not in seen:
                    calls |= expand(member, seen | {member})
            else:
                calls.add(member)
        return calls

    return expand("@system-service", {"@system-service"})


def strace_calls(summary):
    """System call names of an `strace -c` summary table."""
    calls = set()
    for line in summary.splitlines():
        parts = line.split()
        if len(parts) >= 5 and re.match(r"^\d+\.\d+$", parts[0]) and parts[-1] != "total":
            calls.add(parts[-1])
    return calls


def ensure_tools():
    """Installs what this test runs that a minimal machine may lack: strace, ip
    (iproute2) and systemd-analyze (systemd, which does not need to run for it)."""
    missing = [package for tool, package in (("strace", "strace"), ("ip", "iproute2"), ("systemd-analyze", "systemd"))
               if subprocess.run(["sh", "-c", f"command -v {tool}"], capture_output=True).returncode != 0]
    if missing:
        run([*APT_LOCK, "sh", "-c", "apt-get update -q && DEBIAN_FRONTEND=noninteractive "
             "apt-get install -y -q --no-install-recommends " + " ".join(missing)])


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.assertEqual(os.getuid(), 0, "installing a package needs root")
        status = package_status()
        self.assertEqual(status, "absent",
                         f"{PACKAGE} is on this machine ({status}): remove it first (dpkg -P {PACKAGE})")
        ensure_tools()  # before the snapshot: installing systemd changes its folders
        self.before = snapshot()
        self.assertEqual((self.before["users"], self.before["groups"]), ([], []),
                         "a palvex user or group exists already; the purge would remove it")
        for path in ("/etc/palvex", "/var/lib/palvex"):
            self.assertFalse(os.path.exists(path), f"{path} exists already; the purge would remove it")
        self.release = Release()
        self.tmp = tempfile.TemporaryDirectory(prefix="palvex-install-test-")

    def tearDown(self):
        # Whatever happened, the machine goes back to how it was, even when the package's
        # own purge failed to (setUp saw none of these): else the next run would refuse.
        if package_status() != "absent":
            r = subprocess.run([*APT_LOCK, "dpkg", "--purge", PACKAGE], capture_output=True, text=True)
            print(f"cleaning up: dpkg --purge {PACKAGE}: exit code {r.returncode}\n{r.stdout}{r.stderr}")
        left = snapshot()
        if left["users"]:
            subprocess.run(["userdel", "palvex"], capture_output=True)
        if left["groups"]:
            subprocess.run(["groupdel", "palvex"], capture_output=True)
        for helper in ("purge", "unmask"):
            subprocess.run(["deb-systemd-helper", helper, "palvex-server.service"], capture_output=True)
        subprocess.run(["rm", "-rf", "/etc/palvex", "/var/lib/palvex"])
        self.tmp.cleanup()

    def test_install_run_remove_purge(self):
        self.install()
        self.run_service()
        self.remove_and_purge()

    # ---- 1 ----------------------------------------------------------------------------
    def install(self):
        r = subprocess.run([*APT_LOCK, "dpkg", "-i", self.release.deb], capture_output=True, text=True)
        print(r.stdout + r.stderr)
        if r.returncode != 0:
            # A dependency this machine lacks: apt brings it and finishes the install.
            print(run([*APT_LOCK, "apt-get", "-f", "install", "-y", "-q"],
                      env=dict(os.environ, DEBIAN_FRONTEND="noninteractive")))
        self.assertEqual(package_status(), "install ok installed")

        if os.path.isdir("/run/systemd/system"):
            print("systemd runs on this machine: the package's postinst started the service")
            self.assertEqual(subprocess.run(["systemctl", "is-active", PACKAGE]).returncode, 0)
            run(["systemctl", "stop", PACKAGE])  # step 2 runs the command itself
        else:
            with open("/proc/1/comm") as f:
                init = f.read().strip()
            print(f"NOTE: systemd is not PID 1 on this machine (PID 1 is '{init}'): nothing starts the "
                  "service here. The unit is checked with systemd-analyze and its ExecStart is run by this "
                  "test as the unit says (user, group, capabilities, no_new_privs, working folder, environment "
                  "file) in a network namespace of its own; that is not the service started by systemd.")

        user = pwd.getpwnam("palvex")
        self.assertLess(user.pw_uid, 1000, "a system user")
        self.assertEqual(grp.getgrgid(user.pw_gid).gr_name, "palvex")
        self.assertEqual(user.pw_dir, "/var/lib/palvex")
        self.assertEqual(user.pw_shell, "/usr/sbin/nologin")
        self.assertEqual(owner_and_mode("/var/lib/palvex"), ("palvex", "palvex", "0o750"))
        self.assertEqual(owner_and_mode("/etc/palvex/palvex-server.conf"), ("root", "root", "0o600"))
        conffiles = run(["dpkg-query", "-W", "-f", "${Conffiles}", PACKAGE])
        self.assertIn("/etc/palvex/palvex-server.conf ", conffiles)
        self.assertEqual(run(["/usr/bin/palvex-server", "--version"]), f"palvex-server {self.release.version}\n")
        self.assertEqual(os.readlink("/etc/systemd/system/multi-user.target.wants/palvex-server.service"), UNIT)

        # verify exits 0 on an unknown setting or a value it cannot parse and only prints a
        # warning: any output at all fails.
        r = subprocess.run(["systemd-analyze", "verify", UNIT], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
        security = run(["systemd-analyze", "security", "--offline=yes", UNIT])
        exposure = float(re.search(r"Overall exposure level for \S+: (\d+\.\d+)", security).group(1))
        print(f"systemd-analyze security: exposure {exposure} (0 safest, 10 unprotected)")
        self.assertLessEqual(exposure, 2.5, security)

    # ---- 2 ----------------------------------------------------------------------------
    def run_service(self):
        with open(UNIT) as f:
            unit = unit_settings(f.read())
        service = {key: values[-1] for (section, key), values in unit.items() if section == "Service"}
        with open(service["EnvironmentFile"]) as f:
            env = environment_file(f.read())
        # systemd: $NAME is split into words, ${NAME} stays one argument.
        command = []
        for word in shlex.split(service["ExecStart"]):
            if re.fullmatch(r"\$[A-Za-z_][A-Za-z0-9_]*", word):
                command += env.get(word[1:], "").split()
            else:
                command.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: env.get(m.group(1), ""), word))
        caps = service["AmbientCapabilities"].split()
        self.assertEqual(caps, service["CapabilityBoundingSet"].split())
        self.assertEqual(service["User"], service["Group"])
        for cap in caps:
            self.assertIn(cap, CAPABILITY_BITS, "a capability this test does not know")
        mask = "%016x" % sum(1 << CAPABILITY_BITS[c] for c in caps)

        with zipfile.ZipFile(self.release.zip) as z:
            z.extractall(os.path.join(self.tmp.name, "zip"))
        unzipped = os.path.join(self.tmp.name, "zip")
        summary = os.path.join(self.tmp.name, "strace.txt")
        os.chmod(self.tmp.name, 0o711)  # the server's user writes the summary there
        case = [os.path.join(ROOT, "tests", "release", "service_case.sh"),
                "--work", os.path.join(self.tmp.name, "case"),
                "--dll", os.path.join(unzipped, "Plugins", "amd64-unicode", "Palvex.dll"),
                "--script", os.path.join(unzipped, "Examples", "Palvex", "Palvex.nsi"),
                "--expect", os.path.join(ROOT, "tests", "e2e", "example.expect"),
                "--user", service["User"], "--caps", ",".join(c[4:].lower() for c in caps), "--cap-mask", mask,
                "--workdir", service["WorkingDirectory"], "--strace", summary]
        if service.get("NoNewPrivileges") == "yes":
            case.append("--no-new-privs")
        r = subprocess.run(["unshare", "--net", "--", "bash", *case, "--", *command], capture_output=True, text=True,
                           env=dict(os.environ, PALVEX_RELEASE_PREFIX64=WINE_PREFIX), timeout=600)
        print(r.stdout + r.stderr)
        self.assertEqual(r.returncode, 0, "the service's command in its namespace (see above)")

        store = next(a for a in command if a.startswith("sqlite:"))[len("sqlite:"):]
        store = os.path.join(service["WorkingDirectory"], store)
        self.assertEqual(owner_and_mode(store)[:2], ("palvex", "palvex"))

        with open(summary) as f:
            used = strace_calls(f.read())
        self.assertIn("bind", used)
        outside = used - system_service_calls()
        self.assertFalse(outside, f"system calls that SystemCallFilter=@system-service refuses: {sorted(outside)}")
        print(f"the server made {len(used)} different system calls, each allowed by @system-service")

    # ---- 3 ----------------------------------------------------------------------------
    def remove_and_purge(self):
        run([*APT_LOCK, "dpkg", "--remove", PACKAGE])
        self.assertEqual(package_status(), "deinstall ok config-files")
        self.assertFalse(os.path.exists("/usr/bin/palvex-server"))
        self.assertFalse(os.path.exists(UNIT))
        self.assertTrue(os.path.exists("/etc/palvex/palvex-server.conf"), "remove keeps the conf file")
        self.assertTrue(os.path.exists("/var/lib/palvex/palvex-reports.db"), "remove keeps the store")
        pwd.getpwnam("palvex")  # and the user

        run([*APT_LOCK, "dpkg", "--purge", PACKAGE])
        self.assertEqual(package_status(), "absent")
        self.assertEqual(snapshot(), self.before)


if __name__ == "__main__":
    unittest.main()
