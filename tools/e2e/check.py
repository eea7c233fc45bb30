#!/usr/bin/env python3
"""Checks what the collector recorded during one end-to-end run (tools/e2e/e2e.py).

  check.py --log requests.jsonl --expect tests/e2e/with_wait.expect --mode all
           --exit-time EPOCH --elapsed SECONDS --limit SECONDS

Every recorded request must be a report whose request line is exactly the one the
plug-in builds for the expected values (all 43 query parameters, HTTP/1.0), with the
user agent "Vemrix" and the built-in referrer. --mode all: every expected report
arrived, once and in order; prefix: what arrived is a non-empty run of the expected
reports from the first one on, in order (the rest was still queued when the worker
was ended); none: nothing arrived. The machine identifier (field12) is empty or 32
lowercase hexadecimal digits, the same in every report. Every report arrived before
the installer exited, and the installer ran no longer than --limit seconds.

Standard library only. Prints one line per check; exit status 1 when any failed.
"""

import argparse
import json
import os
import re
import sys

COLUMNS = ("op_type", "op_id", "game_id", "time", "result", "error", "source")

# The report URL as the plug-in must write it comes from the tests' one builder of report
# URLs (tests/server/heavy_harness.py), independent of the plug-in's own template: this is
# what the statistics server expects to receive.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "server"))
from heavy_harness import report_target  # noqa: E402


def report_url(machine, row):
    """The request target of one expected report (a row of an .expect file)."""
    return report_target(row["op_id"], game_id=row["game_id"], source_id=row["source"], oper_type=row["op_type"],
                         result=row["result"], error_code=row["error"], oper_time=row["time"], machine=machine)


MACHINE_RE = re.compile(r"^(|[0-9a-f]{32})$")


def read_expect(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            values = line.split()
            if len(values) != len(COLUMNS):
                raise SystemExit("%s:%d: %d columns, expected %d" % (path, n, len(values), len(COLUMNS)))
            for v in values:
                int(v)
            rows.append(dict(zip(COLUMNS, values)))
    return rows


def read_log(path):
    entries = []
    try:
        with open(path, encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    entries.append(json.loads(line))
    except FileNotFoundError:
        pass
    return entries


def describe(row):
    return " ".join("%s=%s" % (k, row[k]) for k in COLUMNS)


class Checker:
    def __init__(self):
        self.failed = 0

    def check(self, ok, what, detail=""):
        if ok:
            print("  ok    %s" % what)
        else:
            self.failed += 1
            print("  FAIL  %s%s" % (what, (": " + detail) if detail else ""))
        return ok


def main(argv=None):
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--expect", required=True)
    p.add_argument("--mode", choices=("all", "prefix", "none"), required=True)
    p.add_argument("--exit-time", type=float, help="when the installer exited (epoch seconds)")
    p.add_argument("--elapsed", type=float, help="how long the installer ran")
    p.add_argument("--limit", type=float, help="how long it may run")
    p.add_argument("--referrer", default="http://127.0.0.1/")
    p.add_argument("--host", default="127.0.0.1")
    a = p.parse_args(argv)

    expected = read_expect(a.expect)
    entries = read_log(a.log)
    c = Checker()

    if a.elapsed is not None and a.limit is not None:
        c.check(a.elapsed <= a.limit, "installer exited by itself within %.0f s" % a.limit,
                "it ran %.1f s" % a.elapsed)

    if a.mode == "none":
        c.check(not entries, "nothing recorded", "%d request(s)" % len(entries))
        return 1 if c.failed else 0

    # Machine identifier: the same valid text everywhere.
    machines = []
    for e in entries:
        rep = e.get("report") or {}
        machines.append(rep.get("machine"))
    if entries:
        first = machines[0]
        c.check(first is not None and MACHINE_RE.match(first) is not None,
                "field12 is empty or 32 lowercase hex digits", repr(first))
        c.check(all(m == first for m in machines), "field12 is the same in every report",
                ", ".join(sorted(set(str(m) for m in machines))))
        machine = first if first is not None else ""
    else:
        machine = ""

    # Each request against the expected report at its place: request line, headers,
    # arrival before the installer's exit. One line per request.
    for i, e in enumerate(entries):
        tag = "request %d" % (i + 1)
        got = e["request_line"]
        if i >= len(expected):
            c.check(False, tag, "one more than the %d expected: %s" % (len(expected), got))
            continue
        problems = []
        want = "GET %s HTTP/1.0" % report_url(machine, expected[i])
        if got != want:
            rep = e.get("report")
            shown = describe(rep) if rep and None not in rep.values() else "?"
            problems.append("request line differs (decoded: %s)\n        got:  %s\n        want: %s"
                            % (shown, got, want))
        headers = {}
        for name, value in e["headers"]:
            headers.setdefault(name.lower(), []).append(value)
        if headers.get("user-agent") != ["Vemrix"]:
            problems.append("User-Agent %s" % headers.get("user-agent"))
        if headers.get("referer") != [a.referrer]:
            problems.append("Referer %s, want %s" % (headers.get("referer"), a.referrer))
        host = headers.get("host")
        if host is None or host[0].split(":")[0] != a.host:
            problems.append("Host %s, want %s" % (host, a.host))
        if a.exit_time is not None and e["time"] > a.exit_time:
            problems.append("arrived %.3f s after the installer exited" % (e["time"] - a.exit_time))
        c.check(not problems,
                "%s: report %d (%s), Vemrix, referrer, before exit" % (tag, i + 1, describe(expected[i])),
                "; ".join(problems))

    if a.mode == "all":
        c.check(len(entries) == len(expected), "every report arrived once (%d)" % len(expected),
                "%d arrived" % len(entries))
    else:
        c.check(1 <= len(entries) <= len(expected),
                "the first reports arrived, in order (%d of %d)" % (len(entries), len(expected)),
                "%d arrived" % len(entries))
    return 1 if c.failed else 0


if __name__ == "__main__":
    sys.exit(main())
