#!/usr/bin/env python3
"""The end-to-end driver: real installers, compiled by makensis with a built Palvex.dll,
run silently under Wine against a report server, each case in a network of its own.

  e2e.py collector (--dll DLL | --plugins DIR) TARGET CASE [-- COLLECTOR FLAGS...]
      a case of tests/e2e/cases.txt against tools/collector.py on 127.0.0.1:80; the
      recorded requests checked by tools/e2e/check.py, the machine identifier by
      tools/e2e/check_identity.py
  e2e.py server (--dll DLL | --plugins DIR) TARGET CASE [--server BIN] [--store STORE] [--print]
      a case the real server can answer (collector mode "normal", every report
      expected) against palvex-server on 127.0.0.1:80; the stored rows must be the
      installer's calls (tools/e2e/check_stored.py)
  e2e.py https --dll DLL --trust EXE [--listener EXE] TARGET CASE
      the HTTPS build against the collector speaking TLS on 127.0.0.1:443, with a test
      authority trusted in the case's prefix only (cases: HTTPS_CASES below)
  e2e.py https-server --dll DLL --trust EXE --server BIN TARGET
      the HTTPS build against palvex-server with TLS on 127.0.0.1:443
  e2e.py demo [--plugins DIR] [--server BIN]
      the example installer of every built target against palvex-server on this
      machine's own 127.0.0.1:80, its dashboard on :8080 (tools/demo.sh)
  e2e.py installer --dll DLL --script NSI --expect FILE --admin HOST:PORT [--budget S] TARGET
      SCRIPT compiled with DLL and run against the palvex-server already listening on
      127.0.0.1:80 of the caller's own network, in the caller's WINEPREFIX; the rows it
      stored checked (tests/release/service_case.sh: the installed service's command)
  e2e.py isolated [--wine64 | --wine32] -- COMMAND [ARGS...]
      any command in a network (and a copy of a Wine prefix) of its own
  e2e.py cases --kind collector|server|https TARGET    the cases of a kind on TARGET
  e2e.py targets [--https]                             the targets, one line each

CASE "all" runs every case of the kind on TARGET in turn. Exit status: 0 when every
check passed, 1 when one failed, 77 when the case could not run here (skipped; under
CI=true that is a failure instead), 2 for a bad command line.

Isolation. Every case runs in a private network namespace (loopback up; its own
127.0.0.1:80 and :443) and a private mount namespace in which WINEPREFIX is a
copy-on-write copy (overlayfs) of the target's template prefix: PALVEX_WINE64_PREFIX or
PALVEX_WINE32_PREFIX (defaults: tools/wine-run's and tools/wine32-run's prefixes),
booted if needed. The copy is what makes cases independent: wineserver opens and
connects the installer's sockets itself, so it must live in the case's network; the
plug-in's identity state (profile file, registry) stays in the copy. As root the
namespaces are plain; as another user a user namespace maps that user to root inside.
Any number of cases may run at once.

Environment:
  PALVEX_E2E_WORK      keep each case's files (installer, logs, outputs) in
                       PALVEX_E2E_WORK/<kind-target-case>; otherwise they are removed
  PALVEX_E2E_STARTUP   seconds allowed for Wine to start the installer, added to the
                       case's budget (default 5 for amd64, 45 or 60 for the x86 targets)
  PALVEX_E2E_REFERRER  referrer the plug-in was built with (default http://127.0.0.1/)
  PALVEX_SERVER_BIN    palvex-server (default build/server/server/palvex-server)

Standard library only.
"""

import argparse
import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TOOLS = os.path.join(ROOT, "tools")
E2E = os.path.join(ROOT, "tests", "e2e")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "server"))
import check  # noqa: E402
import check_identity  # noqa: E402
import check_stored  # noqa: E402
import heavy_harness as serverlib  # noqa: E402

SKIPPED = 77

# The HTTPS cases: name -> (script, expected reports, server certificate or None for a
# plain HTTP server on 443, the WinINet error every report must end in or None).
HTTPS_CASES = {
    "good_with_wait": ("with_wait.nsi", "with_wait.expect", "good", None),
    "good_without_wait": ("without_wait.nsi", "without_wait.expect", "good", None),
    "untrusted": ("with_wait.nsi", "with_wait.expect", "untrusted", 12045),   # ERROR_INTERNET_INVALID_CA
    "wrong_host": ("with_wait.nsi", "with_wait.expect", "wrong_host", 12038),  # ..._SEC_CERT_CN_INVALID
    "expired": ("with_wait.nsi", "with_wait.expect", "expired", 12037),        # ..._SEC_CERT_DATE_INVALID
    "plain_http": ("with_wait.nsi", "with_wait.expect", None, 12157),          # ..._SECURITY_CHANNEL_ERROR
}
HTTPS_BUDGET = 35
PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                   "no_proxy", "NO_PROXY")


def say(*args):
    print(*args, flush=True)


# ---- targets and cases ------------------------------------------------------------

def read_table(path, columns):
    """The rows of a white-space separated table (comments and blank lines left out), as
    dicts; missing trailing columns are empty."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.split("#", 1)[0].split()
            if fields:
                rows.append(dict(zip(columns, fields + [""] * (len(columns) - len(fields)))))
    return rows


def targets(path=None):
    return {t["name"]: t for t in read_table(path or os.path.join(E2E, "targets.txt"),
                                             ("name", "wine", "toolchain", "charset", "https"))}


def cases(path=None):
    """tests/e2e/cases.txt by name (its header tells the columns)."""
    rows = read_table(path or os.path.join(E2E, "cases.txt"),
                      ("name", "script", "reports", "collector", "expect", "budget", "targets"))
    return {r["name"]: r for r in rows}


def select_cases(kind, target, case_table, target_table):
    """The names of the cases of KIND that run on TARGET: for "collector" every case
    whose targets column names TARGET or is empty; for "server" those of them the real
    server can answer (collector mode "normal", every report expected); for "https" the
    HTTPS cases, on the targets the HTTPS variant is tested on."""
    if kind == "https":
        return list(HTTPS_CASES) if target_table[target]["https"] == "yes" else []
    names = [n for n, c in case_table.items() if not c["targets"] or target in c["targets"].split(",")]
    if kind == "server":
        names = [n for n in names if case_table[n]["collector"] == "normal" and case_table[n]["expect"] == "all"]
    return names


def case_names(kind, target):
    return select_cases(kind, target, cases(), targets())


def startup_seconds(target, x86_seconds):
    """Seconds Wine may take to start the installer, beyond the case's own budget."""
    default = 5 if targets()[target]["wine"] == "wine64" else x86_seconds
    return int(os.environ.get("PALVEX_E2E_STARTUP", default))


# ---- a network and a prefix of its own ---------------------------------------------

CLONE_NEWNS = 0x00020000
CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000


def runs_32bit():
    """Whether this machine runs 32-bit programs, natively or through qemu-user."""
    return subprocess.run([os.path.join(TOOLS, "qemu-i386-binfmt.sh"), "--check"]).returncode == 0


def can_run(target):
    """Whether this machine runs TARGET's programs."""
    return targets()[target]["wine"] == "wine64" or runs_32bit()


def template_prefix(wine):
    """The template prefix of an architecture, booted if needed (tools/wine-prefix
    serialises concurrent boots); None when it cannot be made."""
    uid = os.getuid()
    if wine == "wine64":
        path = os.environ.get("PALVEX_WINE64_PREFIX") or "/tmp/palvex-wine64-%d" % uid
        loader, env = "/usr/lib/wine/wine64", os.environ
    else:
        path = os.environ.get("PALVEX_WINE32_PREFIX") or "/tmp/palvex-wine32-%d" % uid
        loader, env = "/usr/lib/wine/wine", dict(os.environ, WINEARCH="win32")
    if subprocess.run([os.path.join(TOOLS, "wine-prefix"), path, loader], env=env).returncode != 0:
        return None
    return path


def _enter_namespaces(private_network):
    """Moves this process into a new mount namespace (and network namespace, loopback up)."""
    libc = ctypes.CDLL(None, use_errno=True)
    uid, gid = os.getuid(), os.getgid()
    flags = CLONE_NEWNS | (CLONE_NEWNET if private_network else 0) | (CLONE_NEWUSER if uid != 0 else 0)
    if libc.unshare(flags) != 0:
        raise OSError(ctypes.get_errno(), "unshare: " + os.strerror(ctypes.get_errno()))
    if uid != 0:
        for name, text in (("setgroups", "deny"), ("uid_map", "0 %d 1" % uid), ("gid_map", "0 %d 1" % gid)):
            with open("/proc/self/" + name, "w") as f:
                f.write(text)
    # Mounts made here must not reach the host (nor the host's reach here).
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    if private_network:
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)


def isolated(body, wine=None, private_network=True):
    """Runs body() in a child process in a network of its own (unless private_network is
    False) with WINEPREFIX a throwaway copy of WINE's template prefix (when given), and
    returns its exit status. The copy's Wine processes are ended before it returns.
    Where 32-bit programs cannot run at all there is no win32 template to copy: body
    runs without one and says itself whether that is a skip or a failure."""
    if wine == "wine32" and not runs_32bit():
        wine = None
    template = template_prefix(wine) if wine else None
    if wine and template is None:
        say("could not make the %s template prefix" % wine)
        return 1
    tmp = tempfile.mkdtemp(prefix="palvex-isolated.")
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
            _enter_namespaces(private_network)
            if template:
                for d in ("upper", "work", "prefix"):
                    os.mkdir(os.path.join(tmp, d))
                subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                                "lowerdir=%s,upperdir=%s/upper,workdir=%s/work" % (template, tmp, tmp),
                                os.path.join(tmp, "prefix")], check=True)
                os.environ["WINEPREFIX"] = os.path.join(tmp, "prefix")
                # What a case keeps between runs goes beside the template (check_identity).
                os.environ["PALVEX_PREFIX_TEMPLATE"] = template
            status = body()
        except SystemExit as e:
            status = e.code if isinstance(e.code, int) else 1
        except BaseException:
            traceback.print_exc()
        finally:
            try:
                if template:
                    # wineserver outlives its last program by a few seconds; not the case.
                    subprocess.run(["wineserver", "-k"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
            finally:
                sys.stdout.flush()
                sys.stderr.flush()
                os._exit(status)

    # The parent passes a request to stop on to the case, which cleans up after itself.
    def forward(signum, _frame):
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    old = {s: signal.signal(s, forward) for s in (signal.SIGTERM, signal.SIGINT)}
    try:
        while True:
            try:
                _, wait_status = os.waitpid(pid, 0)
                break
            except InterruptedError:
                continue
    finally:
        for s, handler in old.items():
            signal.signal(s, handler)
        shutil.rmtree(tmp, ignore_errors=True)
    return os.waitstatus_to_exitcode(wait_status)


# ---- one case's steps --------------------------------------------------------------

class Case:
    """One case's folder, installer and Wine runner; the steps every kind shares."""

    def __init__(self, kind, target, name):
        self.target = target
        self.label = "%s %s on %s" % (kind, name, target)
        self.failed = 0
        keep = os.environ.get("PALVEX_E2E_WORK")
        folder = "-".join(p for p in (kind if kind != "collector" else "", target, name) if p)
        if keep:
            self.work = os.path.join(keep, folder)
            shutil.rmtree(self.work, ignore_errors=True)
            os.makedirs(self.work)
        else:
            self.work = tempfile.mkdtemp(prefix="palvex-e2e-%s." % folder)
        self.keep = bool(keep)
        self.processes = []
        self.wine64 = targets()[target]["wine"] == "wine64"
        self.runner = os.path.join(TOOLS, "wine-run" if self.wine64 else "wine32-run")
        for v in PROXY_VARIABLES:  # Wine reads them; reports for loopback go straight there
            os.environ.pop(v, None)

    def path(self, name):
        return os.path.join(self.work, name)

    def verdict(self, ok, what, detail=""):
        say("  %s  %s%s" % ("ok  " if ok else "FAIL", what, (": " + detail) if detail and not ok else ""))
        self.failed += not ok
        return ok

    def compile(self, dll, script):
        """makensis with DLL as the target's Palvex plug-in; sets self.installer."""
        plugins = self.path("Plugins")
        os.makedirs(os.path.join(plugins, self.target))
        shutil.copy(dll, os.path.join(plugins, self.target, "Palvex.dll"))
        self.installer = self.path("installer-%s.exe" % self.target)
        with open(self.path("makensis.log"), "w") as log:
            done = subprocess.run(["makensis", "-V2", "-DTARGET=" + self.target, "-DPALVEX_PLUGINS=" + plugins,
                                   "-DOUTFILE=" + self.installer, script], stdout=log, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            say("makensis failed:")
            say(open(self.path("makensis.log")).read())
            return False
        return True

    def wine_ready(self):
        """Makes the prefix ($WINEPREFIX, the case's copy) unless it is there: before any
        clock starts, booting a prefix is not the installer's time."""
        loader = "/usr/lib/wine/wine64" if self.wine64 else "/usr/lib/wine/wine"
        env = os.environ if self.wine64 else dict(os.environ, WINEARCH="win32")
        os.environ.setdefault("WINEPREFIX", "/tmp/palvex-%s-%d" % ("wine64" if self.wine64 else "wine32",
                                                                    os.getuid()))
        if subprocess.run([os.path.join(TOOLS, "wine-prefix"), os.environ["WINEPREFIX"], loader],
                          env=env).returncode != 0:
            return False
        # The prefix's session (wineserver, services, devices) is started here, before the
        # clock, and kept up until the case ends (isolated() ends it): the installer's
        # allowance for Wine is for starting one program, not a new session, whose start
        # takes far longer when cases run side by side (seconds of processor time each,
        # tens of seconds under qemu-user on a busy machine).
        subprocess.run(["wineserver", "-p"], stdin=subprocess.DEVNULL)
        with open(self.path("session.out"), "w") as out:
            done = subprocess.run([self.runner, "cmd.exe", "/c", "exit", "0"], stdout=out,
                                  stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=600)
        if done.returncode != 0:
            say("Wine could not start a program in %s:" % os.environ["WINEPREFIX"])
            self.tail("session.out", 20)
            return False
        return True

    def start(self, args, out, err=None):
        """A background process of the case (ended by close())."""
        p = subprocess.Popen(args, stdout=open(self.path(out), "w"),
                             stderr=subprocess.STDOUT if err is None else open(self.path(err), "w"),
                             stdin=subprocess.DEVNULL)
        self.processes.append(p)
        return p

    def wait_for(self, path, process, seconds):
        """Waits until the file PATH exists and is not empty; False when PROCESS ended or
        the time ran out first."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if os.path.exists(path) and os.path.getsize(path) > 0:
                return True
            if process.poll() is not None:
                return False
            time.sleep(0.05)
        return os.path.exists(path) and os.path.getsize(path) > 0

    def run_installer(self, limit):
        """The installer with /S, killed after LIMIT + 60 s (then the prefix's Wine
        processes too). Sets rc, end (epoch seconds) and elapsed."""
        start = time.time()
        with open(self.path("installer.out"), "w") as out:
            try:
                self.rc = subprocess.run([self.runner, self.installer, "/S"], stdout=out, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, timeout=limit + 60).returncode
            except subprocess.TimeoutExpired:
                self.rc = 124
                say("the installer did not exit within %d s; killed" % (limit + 60))
                subprocess.run(["wineserver", "-k"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.end = time.time()
        self.elapsed = round(self.end - start, 1)

    def trust_test_authority(self, trust):
        """A fresh test authority and certificates in certs/ (tools/e2e/https_certs.sh),
        the authority trusted in this case's prefix only (TRUST run in it)."""
        certs = self.path("certs")
        if subprocess.run([os.path.join(HERE, "https_certs.sh"), certs]).returncode != 0:
            say("could not make the test certificates")
            return False
        ca = "Z:" + os.path.join(certs, "ca.der").replace("/", "\\")
        with open(self.path("trust.out"), "w") as out:
            done = subprocess.run([self.runner, trust, ca, "Palvex test CA"], stdout=out, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            say("could not trust the test authority in %s:" % os.environ["WINEPREFIX"])
            say(open(self.path("trust.out")).read())
            return False
        return True

    def tail(self, name, lines, prefix="   "):
        try:
            with open(self.path(name), errors="replace") as f:
                text = f.read().splitlines()
        except FileNotFoundError:
            return
        for line in text[-lines:]:
            say(prefix + line)

    def close(self):
        for p in self.processes:
            if p.poll() is None:
                p.kill()
            p.wait()
        self.processes = []
        if not self.keep:
            shutil.rmtree(self.work, ignore_errors=True)

    def result(self):
        state = "passed" if not self.failed else "FAILED" + (" (files in %s)" % self.work if self.keep else "")
        say("== e2e %s: %s" % (self.label, state))
        return 1 if self.failed else 0


def cannot_run_32bit(compiled_note=True):
    """The case's verdict on a machine that cannot run 32-bit programs: a failure under CI,
    else skipped."""
    what = " (the installer compiled; not run)" if compiled_note else ""
    if os.environ.get("CI") == "true":
        say("FAILED%s: this machine cannot run 32-bit programs, and CI runs every case" % what)
        say("  (tools/setup-machine.sh, as root, registers qemu-user for them).")
        return 1
    say("SKIPPED%s: this machine cannot run 32-bit programs" % what)
    say("  (tools/setup-machine.sh, as root, registers qemu-user for them).")
    return SKIPPED


def stop_stored(c, server):
    code = server.stop()
    c.verdict(code == 0, "palvex-server exits 0 on SIGTERM", "exit code %s" % code)


# ---- collector ---------------------------------------------------------------------

COLLECTOR_MODES = {"none": None, "normal": [], "stall": ["--stall"], "reset": ["--reset"]}


def collector_flags(mode):
    if mode in COLLECTOR_MODES:
        return COLLECTOR_MODES[mode]
    m = re.fullmatch(r"status(\d{3})|delay(\d+)", mode)
    if not m:
        raise SystemExit("e2e: unknown collector mode %r in tests/e2e/cases.txt" % mode)
    return ["--status", m.group(1)] if m.group(1) else ["--delay-ms", m.group(2)]


def collector_case(dll, target, name, extra_flags):
    row = cases()[name]
    flags = collector_flags(row["collector"])
    expect_file = os.path.join(E2E, row["reports"])
    startup = startup_seconds(target, 45)
    limit = int(row["budget"]) + startup
    c = Case("collector", target, name)
    try:
        say("== e2e %s: %s, server: %s, budget %s+%d s" % (c.label, os.path.basename(row["script"]),
                                                          row["collector"], row["budget"], startup))
        if not c.compile(dll, os.path.join(ROOT, row["script"])):
            return 1
        if not can_run(target):
            return cannot_run_32bit()
        if not c.wine_ready():
            return 1
        log = c.path("requests.jsonl")
        open(log, "w").close()
        collector = None
        if flags is not None:
            collector = c.start([sys.executable, os.path.join(TOOLS, "collector.py"), "--log", log,
                                 "--ready-file", c.path("ready"), "--max-seconds", str(limit + 120)]
                                + flags + extra_flags, "collector.out")
            if not c.wait_for(c.path("ready"), collector, 10):
                say("the collector did not start:")
                c.tail("collector.out", 40)
                return 1
        c.run_installer(limit)
        if collector:
            collector.terminate()
            collector.wait()
            with open(c.path("collector.out"), errors="replace") as f:
                for line in f:
                    if not line.startswith("collector: "):
                        say(line.rstrip("\n"))
        if os.path.getsize(c.path("installer.out")):
            say("-- Wine's output:")
            c.tail("installer.out", 40)
        say("installer ran %.1f s, exit code %d" % (c.elapsed, c.rc))
        c.verdict(c.rc == 0, "installer exit code 0")
        c.failed += check.main(["--log", log, "--expect", expect_file, "--mode", row["expect"],
                                "--exit-time", str(c.end), "--elapsed", str(c.elapsed), "--limit", str(limit),
                                "--referrer", os.environ.get("PALVEX_E2E_REFERRER", "http://127.0.0.1/")])
        if os.path.getsize(log):
            # The identifier is remembered beside the template the case's prefix came from.
            template = os.environ.get("PALVEX_PREFIX_TEMPLATE", os.environ["WINEPREFIX"])
            c.failed += check_identity.main(["--log", log, "--prefix", os.environ["WINEPREFIX"],
                                             "--remember", template.rstrip("/") + ".machine-id"])
        return c.result()
    finally:
        c.close()


# ---- palvex-server -----------------------------------------------------------------

def server_case(dll, target, name, server_bin, store=None, running=None, print_rows=False):
    """RUNNING: the admin address of a palvex-server already listening on 127.0.0.1:80
    (the demo's), instead of starting one."""
    row = cases()[name]
    return installer_to_server(dll, target, name, os.path.join(ROOT, row["script"]),
                               os.path.join(E2E, row["reports"]), int(row["budget"]),
                               server_bin=server_bin, store=store, running=running, print_rows=print_rows)


def installer_to_server(dll, target, name, script, expect_file, budget, server_bin=None, store=None, running=None,
                        print_rows=False):
    """SCRIPT compiled with DLL, run against palvex-server on 127.0.0.1:80 (a new one of
    SERVER_BIN, or the one whose admin address is RUNNING); the rows it stored must be
    EXPECT_FILE's reports."""
    expected = check.read_expect(expect_file)
    startup = startup_seconds(target, 60)
    limit = budget + startup
    c = Case("server", target, name)
    server = None
    try:
        say("== e2e %s: %s -> palvex-server, budget %d+%d s" % (c.label, os.path.basename(script), budget, startup))
        if not c.compile(dll, script):
            return 1
        if not can_run(target):
            say("FAIL: this machine cannot run 32-bit programs (tools/setup-machine.sh registers qemu-user)")
            return 1
        if not c.wine_ready():
            return 1
        if running:
            host, _, port = running.rpartition(":")
            admin = (host, int(port))
        else:
            server = serverlib.Server(server_bin, store or "sqlite:" + c.path("reports.db"), c.path("server.out"),
                                      listen="127.0.0.1:80")
            admin = server.admin
        before = max((r["id"] for r in serverlib.stored_reports(admin)), default=0)
        c.run_installer(limit)
        say("installer ran %.1f s, exit code %d" % (c.elapsed, c.rc))
        c.verdict(c.rc == 0, "installer exit code 0")
        c.verdict(c.elapsed <= limit, "installer exited by itself within %d s" % limit, "it ran %.1f s" % c.elapsed)
        rows = [r for r in serverlib.stored_reports(admin) if r["id"] > before]
        c.failed += check_stored.check(rows, expected, print_rows=print_rows)
        if server:
            stop_stored(c, server)
            server = None
        if c.failed:
            c.tail("installer.out", 20, prefix="   wine: ")
            c.tail("server.out", 20, prefix="   server: ")
        return c.result()
    finally:
        if server:
            server.kill()
        c.close()


# ---- HTTPS -------------------------------------------------------------------------

def https_case(dll, trust, listener, target, name):
    script, reports, cert, refusal = HTTPS_CASES[name]
    expect_file = os.path.join(E2E, reports)
    expected = check.read_expect(expect_file)
    startup = startup_seconds(target, 45)
    limit = HTTPS_BUDGET + startup
    # WinINet's warnings say why it refused a connection (the handshake's error code).
    os.environ["WINEDEBUG"] = "-all,warn+wininet"
    c = Case("https", target, name)
    listening = None
    try:
        say("== e2e %s: %s, server: %s on 443, budget %d+%d s" % (c.label, script, cert or "plain HTTP",
                                                                 HTTPS_BUDGET, startup))
        if not can_run(target):
            return cannot_run_32bit(compiled_note=False)
        if not c.wine_ready() or not c.trust_test_authority(trust):
            return 1
        if not c.compile(dll, os.path.join(E2E, script)):
            return 1
        log = c.path("requests.jsonl")
        open(log, "w").close()
        tls = ["--tls-cert", c.path("certs/%s.pem" % cert), "--tls-key", c.path("certs/%s.key" % cert)] if cert else []
        collector = c.start([sys.executable, os.path.join(TOOLS, "collector.py"), "--log", log,
                             "--ready-file", c.path("ready"), "--max-seconds", str(limit + 120), "--port", "443"]
                            + tls, "collector.out")
        if not c.wait_for(c.path("ready"), collector, 10):
            say("the collector did not start:")
            c.tail("collector.out", 40)
            return 1
        if listener:
            def winpath(name):
                return "Z:" + c.path(name).replace("/", "\\")
            listening = c.start([c.runner, listener, winpath("debug.txt"), winpath("listener.ready"),
                                 winpath("listener.stop")], "listener.out")
            deadline = time.monotonic() + 60
            while not os.path.exists(c.path("listener.ready")) and listening.poll() is None \
                    and time.monotonic() < deadline:
                time.sleep(0.1)
            if not os.path.exists(c.path("listener.ready")):
                say("the debug output listener did not start:")
                c.tail("listener.out", 40)
                return 1
        c.run_installer(limit)
        collector.terminate()
        collector.wait()
        if listening:
            open(c.path("listener.stop"), "w").close()
            listening.wait()
        c.tail("collector.out", 20)
        say("installer ran %.1f s, exit code %d" % (c.elapsed, c.rc))

        c.verdict(c.rc == 0, "installer exit code 0")
        n = len(expected)
        if listener:
            # The plug-in's messages, without the writer's process id.
            with open(c.path("debug.txt"), errors="replace") as f:
                messages = [re.sub(r"^[0-9]* ", "", line.rstrip("\r\n")) for line in f]
            send_failed_text = "[CStatistic] HttpSendRequest Failed! "
            url_lines = sum(m.startswith("Palvex::/cgi-bin/") for m in messages)
            send_failed = sum(m == send_failed_text for m in messages)
            other_failed = sum(m.startswith("[CStatistic]") and m != send_failed_text for m in messages)
            c.verdict(url_lines == n, "the debug output has the URL line of each of the %d reports (%d)"
                      % (n, url_lines))
            if cert == "good":
                c.verdict(send_failed == 0 and other_failed == 0, "no failure message in the debug output")
            else:
                c.verdict(send_failed == n and other_failed == 0,
                          "\"%s\" once per report in the debug output (%d), no other failure"
                          % (send_failed_text, send_failed))
        with open(c.path("installer.out"), errors="replace") as f:
            refusals = [int(m) for m in re.findall(r"Failed to establish SSL connection: [0-9a-f]* \((\d+)\)", f.read())]
        entries = check.read_log(log)
        if cert == "good":
            c.failed += check.main(["--log", log, "--expect", expect_file, "--mode", "all",
                                    "--exit-time", str(c.end), "--elapsed", str(c.elapsed), "--limit", str(limit),
                                    "--host", "localhost",
                                    "--referrer", os.environ.get("PALVEX_E2E_REFERRER", "http://127.0.0.1/")])
            versions = sorted({str(e.get("tls")) for e in entries})
            c.verdict(bool(entries) and all(str(e.get("tls") or "").startswith("TLSv1.") for e in entries),
                      "every request came over TLS (%s)" % (", ".join(versions) or "none"))
            c.verdict(not refusals, "WinINet refused no connection", "%d refusal(s)" % len(refusals))
        else:
            # Nothing may arrive as a report: a plain HTTP server sees the TLS handshake.
            reports_log = c.path("reports.jsonl")
            with open(reports_log, "w") as out:
                for e in entries:
                    if e.get("report") is not None or e["request_line"].startswith("GET "):
                        out.write(json.dumps(e) + "\n")
            c.failed += check.main(["--log", reports_log, "--expect", expect_file, "--mode", "none",
                                    "--elapsed", str(c.elapsed), "--limit", str(limit)])
            codes = sorted(set(refusals))
            c.verdict(len(refusals) >= n and codes == [refusal],
                      "WinINet refused every report with %d (%d refusal(s), codes: %s)"
                      % (refusal, len(refusals), " ".join(map(str, codes)) or "none"))
            if cert:
                # The plug-in reached the server and gave up in or right after the
                # handshake (WinINet checks the certificate once the handshake is through).
                with open(c.path("collector.out"), errors="replace") as f:
                    handshakes = len(re.findall(
                        r"^collector: TLS (?:handshake failed|connection closed without a request)", f.read(), re.M))
                c.verdict(handshakes >= 1, "the client reached the TLS server and left without a request "
                                           "(%d time(s))" % handshakes)
            else:
                c.verdict(len(entries) >= 1, "the plain server saw the client's connections (%d)" % len(entries))
        if c.failed:
            say("-- Wine's output (tail):")
            c.tail("installer.out", 20)
        return c.result()
    finally:
        if listening and listening.poll() is None:
            open(c.path("listener.stop"), "w").close()
            try:
                listening.wait(30)
            except subprocess.TimeoutExpired:
                pass
        c.close()


def https_server_case(dll, trust, server_bin, target):
    expected = check.read_expect(os.path.join(E2E, "with_wait.expect"))
    startup = startup_seconds(target, 45)
    limit = HTTPS_BUDGET + startup
    os.environ["WINEDEBUG"] = "-all"
    c = Case("https-server", target, "with_wait")
    server = None
    try:
        say("== e2e %s: with_wait.nsi, palvex-server with TLS on 443, budget %d+%d s"
            % (c.label, HTTPS_BUDGET, startup))
        if not can_run(target):
            return cannot_run_32bit(compiled_note=False)
        if not c.wine_ready() or not c.trust_test_authority(trust):
            return 1
        if not c.compile(dll, os.path.join(E2E, "with_wait.nsi")):
            return 1
        server = serverlib.Server(server_bin, "sqlite:" + c.path("reports.db"), c.path("server.out"),
                                  listen="127.0.0.1:443",
                                  extra=["--tls-cert", c.path("certs/good.pem"), "--tls-key", c.path("certs/good.key")])
        c.run_installer(limit)
        say("installer ran %.1f s, exit code %d" % (c.elapsed, c.rc))
        c.verdict(c.rc == 0, "installer exit code 0", str(c.rc))
        c.verdict(c.elapsed <= limit, "installer exited by itself within %d s" % limit, "it ran %.1f s" % c.elapsed)
        c.failed += check_stored.check(serverlib.stored_reports(server.admin), expected)
        stop_stored(c, server)
        server = None
        if c.failed:
            c.tail("server.out", 10)
        return c.result()
    finally:
        if server:
            server.kill()
        c.close()


# ---- the demo ----------------------------------------------------------------------

def demo(plugins, server_bin):
    """The example installer of every built target against palvex-server with every
    default, on this machine's own 127.0.0.1:80 (:8080 for the dashboard): the demo is
    for people, whose browser must reach the dashboard. Installers run in copies of the
    template prefixes all the same."""
    demo_dir = os.path.join(ROOT, "build", "demo")
    built = [t for t in targets() if os.path.isfile(os.path.join(plugins, t, "Palvex.dll"))]
    if not built:
        say("demo: no plug-in in %s (tools/build.sh builds them)" % plugins)
        return 1
    os.makedirs(demo_dir, exist_ok=True)
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(os.path.join(demo_dir, "palvex-reports.db" + suffix)):
            os.remove(os.path.join(demo_dir, "palvex-reports.db" + suffix))
    # The server with every default; when a port is taken it says so and exits.
    out_path = os.path.join(demo_dir, "server.out")
    out = open(out_path, "wb")
    try:
        proc, addresses, copier = serverlib.launch([server_bin], out, 10, cwd=demo_dir)
    except RuntimeError as e:
        out.close()
        say("demo: %s:" % e)
        say(open(out_path, errors="replace").read())
        return 1
    admin = addresses["admin"]
    try:
        for line in open(out_path, errors="replace").read().splitlines():
            say("  " + line)
        say()
        status = 0
        for t in built:
            dll = os.path.join(plugins, t, "Palvex.dll")
            status |= isolated(lambda: server_case(dll, t, "example", server_bin, running="%s:%d" % admin,
                                                   print_rows=True),
                               wine=targets()[t]["wine"], private_network=False) != 0
            say()
        try:
            code, body = serverlib.http_get(admin, "/api/summary")
            if code != 200:
                raise ValueError("answered %d" % code)
            s = json.loads(body)
            say("palvex-server stored %d reports from %d machine(s), %s .. %s, in %s"
                % (s["total"], s["distinct_machines"], s["first"], s["last"],
                   os.path.join(demo_dir, "palvex-reports.db")))
        except (OSError, ValueError, KeyError, serverlib.ConnectionLost) as e:
            say("demo: /api/summary: %s" % e)
            status = 1
        say("Dashboard: http://127.0.0.1:8080/   (API: /api/summary, /api/reports?format=csv, /metrics)")
        keep = int(os.environ.get("PALVEX_DEMO_KEEP", "0"))
        if sys.stdin.isatty() and sys.stdout.isatty():
            input("palvex-server keeps running for the dashboard; press Enter to stop it. ")
        elif keep > 0:
            say("palvex-server keeps running for %d s." % keep)
            time.sleep(keep)
        return status
    finally:
        proc.terminate()
        proc.wait()
        copier.join(5)
        out.close()
        say("Stopped. To look again: (cd build/demo && ../server/server/palvex-server), then open the dashboard.")


# ---- the command line --------------------------------------------------------------

def each_case(kind, target, name, run):
    """Runs one case, or with NAME "all" every case of KIND on TARGET in turn, each in a
    network and a prefix copy of its own. A skipped case ends the run with 77."""
    known = case_names(kind, target)
    if name != "all" and name not in known:
        say("e2e: %r is not a %s case on %s; cases: %s" % (name, kind, target, " ".join(known) or "none"))
        return 2
    failed = []
    for n in (known if name == "all" else [name]):
        rc = isolated(lambda: run(n), wine=targets()[target]["wine"])
        if rc == SKIPPED:
            return SKIPPED
        if rc != 0:
            failed.append(n)
    if name == "all":
        say("e2e %s %s: %s" % (kind, target, "failed: " + " ".join(failed) if failed else "every case passed"))
    return 1 if failed else 0


def plugin_dll(a, target):
    dll = os.path.join(a.plugins, target, "Palvex.dll") if a.plugins else a.dll
    if not dll or not os.path.isfile(dll):
        raise SystemExit("e2e: no plug-in for %s (%s); build it first (tools/build.sh)"
                         % (target, dll or "give --dll or --plugins"))
    return os.path.abspath(dll)


def main(argv):
    p = argparse.ArgumentParser(prog="e2e.py", description=__doc__.split("\n\n")[0],
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    names = list(targets())
    default_server = os.environ.get("PALVEX_SERVER_BIN") or os.path.join(ROOT, "build", "server", "server",
                                                                         "palvex-server")

    def with_plugin(q):
        g = q.add_mutually_exclusive_group(required=True)
        g.add_argument("--dll")
        g.add_argument("--plugins")

    q = sub.add_parser("collector")
    with_plugin(q)
    q.add_argument("target", choices=names)
    q.add_argument("case")
    q.add_argument("collector_flags", nargs=argparse.REMAINDER)
    q = sub.add_parser("server")
    with_plugin(q)
    q.add_argument("--server", default=default_server)
    q.add_argument("--store")
    q.add_argument("--print", action="store_true")
    q.add_argument("target", choices=names)
    q.add_argument("case")
    q = sub.add_parser("https")
    q.add_argument("--dll", required=True)
    q.add_argument("--trust", required=True)
    q.add_argument("--listener")
    q.add_argument("target", choices=[t for t in names if targets()[t]["https"] == "yes"])
    q.add_argument("case")
    q = sub.add_parser("https-server")
    q.add_argument("--dll", required=True)
    q.add_argument("--trust", required=True)
    q.add_argument("--server", required=True)
    q.add_argument("target", choices=[t for t in names if targets()[t]["https"] == "yes"])
    q = sub.add_parser("demo")
    q.add_argument("--plugins", default=os.path.join(ROOT, "build", "dist", "Plugins"))
    q.add_argument("--server", default=default_server)
    q = sub.add_parser("installer")
    q.add_argument("--dll", required=True)
    q.add_argument("--script", required=True)
    q.add_argument("--expect", required=True)
    q.add_argument("--admin", required=True)
    q.add_argument("--budget", type=int, default=35)
    q.add_argument("target", choices=names)
    q = sub.add_parser("isolated")
    g = q.add_mutually_exclusive_group()
    g.add_argument("--wine64", dest="wine", action="store_const", const="wine64")
    g.add_argument("--wine32", dest="wine", action="store_const", const="wine32")
    q.add_argument("command_line", nargs=argparse.REMAINDER)
    q = sub.add_parser("cases")
    q.add_argument("--kind", choices=("collector", "server", "https"), required=True)
    q.add_argument("target", choices=names)
    q = sub.add_parser("targets")
    q.add_argument("--https", action="store_true")
    a = p.parse_args(argv)

    if a.command == "targets":
        for t in targets().values():
            if not a.https or t["https"] == "yes":
                say(" ".join(t[k] for k in ("name", "wine", "toolchain", "charset", "https")))
        return 0
    if a.command == "cases":
        for n in case_names(a.kind, a.target):
            say(n)
        return 0
    if a.command == "isolated":
        command = a.command_line[1:] if a.command_line[:1] == ["--"] else a.command_line
        if not command:
            p.error("isolated: no command")
        return isolated(lambda: subprocess.run(command).returncode, wine=a.wine)
    if a.command == "installer":
        return installer_to_server(os.path.abspath(a.dll), a.target, os.path.basename(a.script),
                                   os.path.abspath(a.script), os.path.abspath(a.expect), a.budget,
                                   running=a.admin, print_rows=True)
    if a.command == "demo":
        if not os.access(a.server, os.X_OK):
            say("demo: %s is not built (cmake -S . -B build/server -DPALVEX_SERVER=ON)" % a.server)
            return 1
        return demo(a.plugins, a.server)
    if a.command in ("server", "https-server") and not os.access(a.server, os.X_OK):
        say("e2e: %s is not built (cmake -S . -B build/server -DPALVEX_SERVER=ON)" % a.server)
        return 1
    if a.command == "collector":
        dll = plugin_dll(a, a.target)
        flags = a.collector_flags[1:] if a.collector_flags[:1] == ["--"] else a.collector_flags
        return each_case("collector", a.target, a.case, lambda n: collector_case(dll, a.target, n, flags))
    if a.command == "server":
        dll = plugin_dll(a, a.target)
        return each_case("server", a.target, a.case,
                         lambda n: server_case(dll, a.target, n, a.server, store=a.store, print_rows=a.print))
    for f in (a.dll, a.trust):
        if not os.path.isfile(f):
            raise SystemExit("e2e: %s does not exist" % f)
    dll, trust = os.path.abspath(a.dll), os.path.abspath(a.trust)
    if a.command == "https":
        listener = os.path.abspath(a.listener) if a.listener else None
        return each_case("https", a.target, a.case, lambda n: https_case(dll, trust, listener, a.target, n))
    return isolated(lambda: https_server_case(dll, trust, a.server, a.target), wine=targets()[a.target]["wine"])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
