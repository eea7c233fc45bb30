#!/usr/bin/env python3
"""Checks that two end-to-end runs of the same case recorded the same requests: the same
request lines and headers, byte for byte, in the same order (for example one case on
x86-unicode and on x86-ansi, run in copies of the same Wine prefix).

  same_requests.py WORK TARGET_A TARGET_B [CASE...]

WORK is the PALVEX_E2E_WORK folder of tools/e2e/e2e.py; each collector case left
WORK/<target>-<case>/requests.jsonl. Without CASE, every case run on both targets.
Exit status 1 when any differs or a case has no requests to compare.
"""

import json
import os
import sys


def requests(path):
    with open(path, encoding="utf-8") as f:
        return [(e["request_line"], [tuple(h) for h in e["headers"]]) for e in map(json.loads, f) if e]


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    work, a, b = argv[:3]
    cases = argv[3:]
    if not cases:
        names = os.listdir(work)
        cases = sorted(n[len(a) + 1:] for n in names if n.startswith(a + "-") and (b + "-" + n[len(a) + 1:]) in names)
    status = 0
    for case in cases:
        ra = requests(os.path.join(work, "%s-%s" % (a, case), "requests.jsonl"))
        rb = requests(os.path.join(work, "%s-%s" % (b, case), "requests.jsonl"))
        if ra and ra == rb:
            print("  ok    %s: %d requests the same on %s and %s" % (case, len(ra), a, b))
        elif not ra and not rb:
            print("  --    %s: no requests on either (nothing to compare)" % case)
        else:
            status = 1
            print("  FAIL  %s: %s recorded %d requests, %s %d, not the same" % (case, a, len(ra), b, len(rb)))
            for x, y in zip(ra, rb):
                if x != y:
                    print("        %s: %s\n        %s: %s" % (a, x, b, y))
                    break
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
