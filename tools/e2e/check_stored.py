"""Checks the reports palvex-server stored during one end-to-end run against the
installer's calls (tools/e2e/e2e.py, server and https-server cases).

  check(rows, expected, print_rows=False) -> number of failed checks

ROWS are the rows of /api/reports?format=json stored during the run (what was stored
before it is left out by the caller); EXPECTED the rows of the case's .expect file
(check.read_expect). The rows must be the expected reports, once each, in the order the
installer made them (ascending id), field by field; received_at an ISO 8601 UTC time;
the machine identifier 32 lowercase hexadecimal digits, the same in every row (the
real plug-in always sends one). Prints one ok/FAIL line per check; print_rows also
prints the rows decoded, one per line.

The columns are named here, not taken from the server's code: the names the server's
API gives the stored fields are what is checked.
"""

import re

# .expect column -> stored key
COLUMNS = (("op_type", "oper_type"), ("op_id", "oper_id"), ("game_id", "game_id"),
           ("time", "oper_time"), ("result", "result"), ("error", "error_code"),
           ("source", "source_id"))
ISO_RE = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
MACHINE_RE = re.compile(r"^[0-9a-f]{32}$")


def describe(row):
    return ("id=%s %s machine=%s game=%s source=%s type=%s oper=%s result=%s error=%s time=%s"
            % (row.get("id"), row.get("received_at"), row.get("machine_id") or "-",
               row.get("game_id"), row.get("source_id"), row.get("oper_type"), row.get("oper_id"),
               row.get("result"), row.get("error_code"), row.get("oper_time")))


def check(rows, expected, print_rows=False):
    rows = sorted(rows, key=lambda r: r["id"])
    if print_rows:
        for r in rows:
            print("  " + describe(r))
    failed = 0

    def verdict(ok, what, detail=""):
        nonlocal failed
        if ok:
            print("  ok    %s" % what)
        else:
            failed += 1
            print("  FAIL  %s%s" % (what, (": " + detail) if detail else ""))

    for i, row in enumerate(rows):
        tag = "stored row %d (id %s)" % (i + 1, row["id"])
        if i >= len(expected):
            verdict(False, tag, "one more than the %d expected: %s" % (len(expected), describe(row)))
            continue
        want = {key: int(expected[i][col]) for col, key in COLUMNS}
        got = {key: row.get(key) for _, key in COLUMNS}
        problems = []
        if got != want:
            problems.append("got %s, want %s" % (got, want))
        if not isinstance(row.get("received_at"), str) or not ISO_RE.match(row["received_at"]):
            problems.append("received_at %r" % row.get("received_at"))
        verdict(not problems, "%s = call %d (%s)" % (tag, i + 1, " ".join(
            "%s=%s" % (col, expected[i][col]) for col, _ in COLUMNS)), "; ".join(problems))
    verdict(len(rows) == len(expected), "every call stored once (%d)" % len(expected), "%d stored" % len(rows))
    machines = {r.get("machine_id") for r in rows}
    first = next(iter(machines), None)
    verdict(len(machines) == 1 and isinstance(first, str) and MACHINE_RE.match(first) is not None,
            "one machine identifier of 32 lowercase hex digits in every row", str(sorted(map(str, machines))))
    return failed

