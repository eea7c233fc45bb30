#!/usr/bin/env python3
"""Checks the reports palvex-server stored during one end-to-end run against the
installer's calls.

  check_stored.py --admin HOST:PORT --expect tests/e2e/with_wait.expect [--after-id N]
                  [--print]

Reads /api/reports?format=json from the server's admin address and takes the rows
with an id above --after-id (what was stored before the run is left out). They must
be the expected reports, once each, in the order the installer made them (ascending
id), field by field; the machine identifier is null or 32 lowercase hexadecimal digits,
the same in every row; received_at is an ISO 8601 UTC time. --print also prints the
rows decoded, one per line. Exit status 1 when any check failed.

  check_stored.py --admin HOST:PORT --max-id    prints the highest stored id (0 if none)
"""

import argparse
import json
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check import read_expect  # noqa: E402

# .expect column -> stored key
COLUMNS = (("op_type", "oper_type"), ("op_id", "oper_id"), ("game_id", "game_id"),
           ("time", "oper_time"), ("result", "result"), ("error", "error_code"),
           ("source", "source_id"))
ISO_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
MACHINE_RE = re.compile(r"^[0-9a-f]{32}$")


def fetch(admin):
    host, _, port = admin.rpartition(":")
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                    "..", "..", "tests", "server"))
    import heavy_harness as serverlib
    return serverlib.stored_reports((host, int(port)))


def describe(row):
    return ("id=%s %s machine=%s game=%s source=%s type=%s oper=%s result=%s error=%s time=%s"
            % (row.get("id"), row.get("received_at"), row.get("machine_id") or "-",
               row.get("game_id"), row.get("source_id"), row.get("oper_type"), row.get("oper_id"),
               row.get("result"), row.get("error_code"), row.get("oper_time")))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--admin", required=True)
    p.add_argument("--expect")
    p.add_argument("--after-id", type=int, default=0)
    p.add_argument("--print", action="store_true")
    p.add_argument("--max-id", action="store_true")
    a = p.parse_args()

    rows = fetch(a.admin)
    if a.max_id:
        print(max((r["id"] for r in rows), default=0))
        return 0
    rows = sorted((r for r in rows if r["id"] > a.after_id), key=lambda r: r["id"])
    if a.print:
        for r in rows:
            print("  " + describe(r))
    if not a.expect:
        return 0

    expected = read_expect(a.expect)
    failed = 0

    def check(ok, what, detail=""):
        nonlocal failed
        if ok:
            print("  ok    %s" % what)
        else:
            failed += 1
            print("  FAIL  %s%s" % (what, (": " + detail) if detail else ""))

    for i, row in enumerate(rows):
        tag = "stored row %d (id %s)" % (i + 1, row["id"])
        if i >= len(expected):
            check(False, tag, "one more than the %d expected: %s" % (len(expected), describe(row)))
            continue
        want = {key: int(expected[i][col]) for col, key in COLUMNS}
        got = {key: row.get(key) for _, key in COLUMNS}
        problems = []
        if got != want:
            problems.append("got %s, want %s" % (got, want))
        if not isinstance(row.get("received_at"), str) or not ISO_RE.match(row["received_at"]):
            problems.append("received_at %r" % row.get("received_at"))
        check(not problems, "%s = call %d (%s)" % (tag, i + 1, " ".join(
            "%s=%s" % (col, expected[i][col]) for col, _ in COLUMNS)), "; ".join(problems))
    check(len(rows) == len(expected), "every call stored once (%d)" % len(expected),
          "%d stored" % len(rows))
    machines = {r.get("machine_id") for r in rows}
    check(len(machines) <= 1, "machine_id the same in every row", str(sorted(map(str, machines))))
    m = next(iter(machines), None)
    check(m is None or (isinstance(m, str) and MACHINE_RE.match(m) is not None),
          "machine_id null or 32 lowercase hex digits", repr(m))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
