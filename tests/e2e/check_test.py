#!/usr/bin/env python3
"""Tests of tools/e2e/check.py: a recording that matches passes, and each kind of
fault the end-to-end runs look for makes it fail.

  python3 tests/e2e/check_test.py
"""

import contextlib
import copy
import io
import json
import os
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "e2e"))
import check  # noqa: E402

EXPECT = """# op_type op_id game_id time result error source
1 1001 2001 1718000000 0 0 7
4 1004 -1 2147483647 -1 -2147483648 0
5 1005 2001 1718000200 0 0 7
"""
MACHINE = "76adbb89032bbb3529c7e3f66b7e3b43"
EXIT_TIME = 1000.0


def good_entries():
    rows = [dict(zip(check.COLUMNS, line.split())) for line in EXPECT.splitlines()[1:]]
    entries = []
    for n, row in enumerate(rows):
        entries.append({
            "time": EXIT_TIME - 1 + n * 0.1,
            "request_line": "GET %s HTTP/1.0" % check.report_url(MACHINE, row),
            "headers": [["Referer", "http://127.0.0.1/"], ["Host", "127.0.0.1"], ["User-Agent", "Vemrix"]],
            "report": dict(row, machine=MACHINE),
        })
    return entries


def replace_in_line(i, old, new):
    def change(entries):
        entries[i]["request_line"] = entries[i]["request_line"].replace(old, new, 1)
    return change


def set_machine(values):
    def change(entries):
        for e, m in zip(entries, values):
            e["request_line"] = e["request_line"].replace("field12=" + MACHINE, "field12=" + m)
            e["report"]["machine"] = m
    return change


def set_header(i, name, value):
    def change(entries):
        entries[i]["headers"] = [h for h in entries[i]["headers"] if h[0] != name] + [[name, value]]
    return change


# name, change to the good recording, mode, extra arguments, passes?
CASES = [
    ("as expected", None, "all", [], True),
    ("no machine identifier", set_machine(["", "", ""]), "all", [], True),
    ("reports swapped", lambda e: e.reverse(), "all", [], False),
    ("a report twice", lambda e: e.insert(1, copy.deepcopy(e[0])), "all", [], False),
    ("a report missing", lambda e: e.pop(), "all", [], False),
    ("HTTP/1.1", replace_in_line(0, " HTTP/1.0", " HTTP/1.1"), "all", [], False),
    ("escaped minus sign", replace_in_line(1, "field30=-2147483648", "field30=%2D2147483648"), "all", [], False),
    ("a constant field changed", replace_in_line(2, "field24=40018", "field24=0"), "all", [], False),
    ("uppercase identifier", set_machine([MACHINE.upper()] * 3), "all", [], False),
    ("identifier changes", set_machine([MACHINE, MACHINE, "0" * 32]), "all", [], False),
    ("other user agent", set_header(0, "User-Agent", "Mozilla"), "all", [], False),
    ("no referrer", lambda e: e[2]["headers"].pop(0), "all", [], False),
    ("arrived after exit", lambda e: e[2].update(time=EXIT_TIME + 0.5), "all", [], False),
    ("too slow", None, "all", ["--elapsed", "36", "--limit", "35"], False),
    ("first ones only", lambda e: e.pop(), "prefix", [], True),
    ("prefix not from the start", lambda e: e.pop(0), "prefix", [], False),
    ("prefix but nothing", lambda e: e.clear(), "prefix", [], False),
    ("none expected, none came", lambda e: e.clear(), "none", [], True),
    ("none expected, one came", lambda e: e.pop(), "none", [], False),
]


class Check(unittest.TestCase):
    def test_cases(self):
        with tempfile.TemporaryDirectory() as d:
            expect = os.path.join(d, "case.expect")
            with open(expect, "w") as f:
                f.write(EXPECT)
            for name, change, mode, extra, passes in CASES:
                with self.subTest(name):
                    entries = good_entries()
                    if change:
                        change(entries)
                    log = os.path.join(d, "log.jsonl")
                    with open(log, "w") as f:
                        for e in entries:
                            f.write(json.dumps(e) + "\n")
                    out = io.StringIO()
                    with contextlib.redirect_stdout(out):
                        rc = check.main(["--log", log, "--expect", expect, "--mode", mode,
                                         "--exit-time", str(EXIT_TIME)] + extra)
                    self.assertEqual(rc == 0, passes, out.getvalue())


if __name__ == "__main__":
    unittest.main(verbosity=2)
