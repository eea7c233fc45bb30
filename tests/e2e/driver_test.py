#!/usr/bin/env python3
"""Tests of the end-to-end driver's own logic (tools/e2e/e2e.py) and of the two checks it
applies to every case's outcome: which cases run where, what the collector is told,
the stored rows against the calls (check_stored.py), the machine identifier remembered
between cases (check_identity.py), and the private network and prefix copy a case gets.

  python3 tests/e2e/driver_test.py
"""

import contextlib
import io
import os
import socket
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "e2e"))
import check_identity  # noqa: E402
import check_stored  # noqa: E402
import e2e  # noqa: E402

CASES = """\
# name  script  reports  collector  expect  budget  [targets]
plain     a.nsi  a.expect  normal     all     35
quiet     a.nsi  a.expect  none       none    35
stalled   a.nsi  a.expect  stall      prefix  35
refusing  a.nsi  a.expect  status500  all     35
ansi_only b.nsi  a.expect  normal     all     35   x86-ansi
two       b.nsi  a.expect  normal     all     35   x86-ansi,amd64-unicode
"""
TARGETS = """\
amd64-unicode    wine64  x86_64  unicode  yes
x86-unicode      wine32  i686    unicode  yes
x86-ansi         wine32  i686    ansi     no
"""

MACHINE = "76adbb89032bbb3529c7e3f66b7e3b43"
EXPECTED = [dict(zip(("op_type", "op_id", "game_id", "time", "result", "error", "source"), row.split()))
            for row in ("1 1001 2001 1718000000 0 0 7", "4 1004 -1 2147483647 -1 -2147483648 0",
                        "5 1005 2001 1718000200 0 0 7")]


def stored_rows():
    """What the server stores for EXPECTED, as /api/reports gives it."""
    rows = []
    for n, e in enumerate(EXPECTED):
        rows.append({"id": 10 + n, "received_at": "2026-12-15T09:00:0%d.123Z" % n, "machine_id": MACHINE,
                     "oper_type": int(e["op_type"]), "oper_id": int(e["op_id"]), "game_id": int(e["game_id"]),
                     "oper_time": int(e["time"]), "result": int(e["result"]), "error_code": int(e["error"]),
                     "source_id": int(e["source"])})
    return rows


def quietly(function, *args, **kwargs):
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        return function(*args, **kwargs)


class Tables(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        for name, text in (("cases.txt", CASES), ("targets.txt", TARGETS)):
            with open(os.path.join(tmp.name, name), "w") as f:
                f.write(text)
        self.cases = e2e.cases(os.path.join(tmp.name, "cases.txt"))
        self.targets = e2e.targets(os.path.join(tmp.name, "targets.txt"))

    def test_cases_of_each_kind_and_target(self):
        table = [
            ("collector", "amd64-unicode", ["plain", "quiet", "stalled", "refusing", "two"]),
            ("collector", "x86-ansi", ["plain", "quiet", "stalled", "refusing", "ansi_only", "two"]),
            ("collector", "x86-unicode", ["plain", "quiet", "stalled", "refusing"]),
            # the real server answers every report: no silent, stalled or failing server
            ("server", "amd64-unicode", ["plain", "two"]),
            ("server", "x86-ansi", ["plain", "ansi_only", "two"]),
            ("https", "x86-unicode", list(e2e.HTTPS_CASES)),
            ("https", "x86-ansi", []),
        ]
        for kind, target, want in table:
            with self.subTest(kind=kind, target=target):
                self.assertEqual(e2e.select_cases(kind, target, self.cases, self.targets), want)

    def test_short_rows_have_an_empty_targets_column(self):
        self.assertEqual(self.cases["plain"]["targets"], "")
        self.assertEqual(self.cases["two"]["targets"], "x86-ansi,amd64-unicode")
        self.assertEqual(self.targets["x86-ansi"]["charset"], "ansi")

    def test_the_real_tables_name_their_files(self):
        for row in e2e.cases().values():
            for path in (os.path.join(ROOT, row["script"]), os.path.join(e2e.E2E, row["reports"])):
                self.assertTrue(os.path.isfile(path), "%s: %s" % (row["name"], path))
            for target in filter(None, row["targets"].split(",")):
                self.assertIn(target, e2e.targets(), row["name"])
            self.assertIn(row["expect"], ("all", "prefix", "none"), row["name"])
            e2e.collector_flags(row["collector"])  # raises on a mode nobody knows

    def test_collector_modes(self):
        table = [("normal", []), ("none", None), ("stall", ["--stall"]), ("reset", ["--reset"]),
                 ("status500", ["--status", "500"]), ("delay300", ["--delay-ms", "300"])]
        for mode, flags in table:
            with self.subTest(mode):
                self.assertEqual(e2e.collector_flags(mode), flags)
        for bad in ("status50", "delay", "slow", "status5000"):
            with self.subTest(bad):
                with self.assertRaises(SystemExit):
                    e2e.collector_flags(bad)


def swap(rows):
    rows[0]["id"], rows[1]["id"] = rows[1]["id"], rows[0]["id"]


class StoredRows(unittest.TestCase):
    def test_the_calls_pass(self):
        self.assertEqual(quietly(check_stored.check, stored_rows(), EXPECTED), 0)
        # The order is the ids', not the list's.
        self.assertEqual(quietly(check_stored.check, list(reversed(stored_rows())), EXPECTED), 0)

    def test_each_fault_fails(self):
        table = [
            ("a call missing", lambda rows: rows.pop()),
            ("a call stored twice", lambda rows: rows.append(dict(rows[-1], id=99))),
            ("two calls in the wrong order", swap),
            ("a field differs", lambda rows: rows[1].update(error_code=0)),
            ("a negative value stored positive", lambda rows: rows[1].update(game_id=1)),
            ("received_at without milliseconds", lambda rows: rows[0].update(received_at="2026-12-15T09:00:00Z")),
            ("no machine identifier", lambda rows: [r.update(machine_id=None) for r in rows]),
            ("two machine identifiers", lambda rows: rows[2].update(machine_id="0" * 32)),
            ("an identifier in capitals", lambda rows: [r.update(machine_id=MACHINE.upper()) for r in rows]),
            ("nothing stored", lambda rows: rows.clear()),
        ]
        for name, fault in table:
            with self.subTest(name):
                rows = stored_rows()
                fault(rows)
                self.assertGreater(quietly(check_stored.check, rows, EXPECTED), 0)


class RememberedIdentifier(unittest.TestCase):
    """The identifier is kept beside the template, as each case's prefix copy is thrown away."""

    def run_check(self, machine, remember):
        prefix = os.path.join(self.tmp.name, "prefix-copy")
        profile = os.path.join(prefix, "drive_c", "users", "u", "AppData", "Roaming", "Corvane", "Quillstand")
        os.makedirs(profile, exist_ok=True)
        with open(os.path.join(profile, "Mervlotan.db"), "wb") as f:
            # The six-line format, 126 bytes.
            f.write(b"[Profile]\r\nconfig1=" + machine.encode() + b"\r\nconfig2=" + b"ab" * 16
                    + b"\r\nconfig3=\r\nconfig4=\r\nconfig5=1\r\n")
        log = os.path.join(self.tmp.name, "requests.jsonl")
        with open(log, "w") as f:
            f.write('{"report": {"machine": "%s"}}\n' % machine)
        return quietly(check_identity.main, ["--log", log, "--prefix", prefix, "--remember", remember])

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def test_first_case_remembers_later_ones_compare(self):
        remember = os.path.join(self.tmp.name, "template.machine-id")
        self.assertEqual(self.run_check(MACHINE, remember), 0)
        with open(remember) as f:
            self.assertEqual(f.read(), MACHINE + "\n")
        self.assertEqual(self.run_check(MACHINE, remember), 0)
        self.assertEqual(self.run_check("1" * 32, remember), 1)
        with open(remember) as f:
            self.assertEqual(f.read(), MACHINE + "\n", "a differing case must not overwrite it")


@unittest.skipUnless(sys.platform.startswith("linux"), "Linux namespaces")
class Isolation(unittest.TestCase):
    """Cases side by side: each has 127.0.0.1:80 to itself and a prefix copy that writes
    never reach the template."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        # A stand-in template: tools/wine-prefix takes it as booted.
        self.template = os.path.join(self.tmp.name, "template")
        os.makedirs(self.template)
        for name in ("system.reg", ".palvex-ready"):
            with open(os.path.join(self.template, name), "w") as f:
                f.write("template\n")
        old = os.environ.get("PALVEX_WINE64_PREFIX")
        os.environ["PALVEX_WINE64_PREFIX"] = self.template
        self.addCleanup(lambda: os.environ.__setitem__("PALVEX_WINE64_PREFIX", old) if old is not None
                        else os.environ.pop("PALVEX_WINE64_PREFIX"))

    def test_two_cases_each_own_port_80_and_prefix(self):
        marks = os.path.join(self.tmp.name, "marks")
        os.makedirs(marks)

        def case():
            with socket.socket() as s:
                s.bind(("127.0.0.1", 80))
                s.listen()
                with open(os.path.join(os.environ["WINEPREFIX"], "system.reg"), "a") as f:
                    f.write("written by %d\n" % os.getpid())
                open(os.path.join(marks, str(os.getpid())), "w").close()
                # Hold the port until the other case has bound it too.
                for _ in range(200):
                    if len(os.listdir(marks)) == 2:
                        return 0 if [name for _, name in socket.if_nameindex()] == ["lo"] else 3
                    time.sleep(0.05)
            return 4

        pid = os.fork()
        if pid == 0:
            os._exit(e2e.isolated(case, wine="wine64"))
        mine = e2e.isolated(case, wine="wine64")
        _, status = os.waitpid(pid, 0)
        self.assertEqual((mine, os.waitstatus_to_exitcode(status)), (0, 0))
        with open(os.path.join(self.template, "system.reg")) as f:
            self.assertEqual(f.read(), "template\n", "a case wrote into the template")

    def test_exit_status_and_failures_come_through(self):
        self.assertEqual(e2e.isolated(lambda: 7), 7)
        self.assertEqual(quietly(e2e.isolated, lambda: 1 / 0), 1)


if __name__ == "__main__":
    unittest.main()
