#!/usr/bin/env python3
"""Checks the machine identifier of an end-to-end run against the profile file.

    check_identity.py --log requests.jsonl --prefix WINEPREFIX

The identifier every report carries (field12) must be the "config1" value of the
profile file the plug-in keeps in the Wine user's application-data folder, and the same
as in earlier runs in the same prefix (kept in WINEPREFIX/palvex-e2e-machine-id).
Prints one ok/FAIL line per check; exit status 1 when any failed.
"""
import argparse
import glob
import json
import os
import re
import sys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--prefix", required=True)
    a = ap.parse_args()

    with open(a.log) as f:
        entries = [json.loads(line) for line in f if line.strip()]
    machines = [(e.get("report") or {}).get("machine") for e in entries]
    failed = False

    def check(ok, what, detail=""):
        nonlocal failed
        print("  %s  %s%s" % ("ok  " if ok else "FAIL", what, "" if ok or not detail else ": " + detail))
        failed |= not ok

    if not machines:
        check(False, "reports arrived to take the identifier from")
        return 1
    machine = machines[0] or ""
    check(re.fullmatch(r"[0-9a-f]{32}", machine) is not None, "field12 holds a machine identifier",
          repr(machine))

    profiles = glob.glob(os.path.join(a.prefix, "drive_c", "users", "*", "AppData", "Roaming",
                                      "Corvane", "Quillstand", "Mervlotan.db"))
    check(len(profiles) == 1, "the profile file exists in the prefix", ", ".join(profiles) or "none")
    if len(profiles) == 1:
        with open(profiles[0], "rb") as f:
            text = f.read()
        m = re.search(rb"\r\nconfig1=([0-9a-f]*)\r\n", text)
        stored = m.group(1).decode() if m else None
        check(stored == machine, "field12 equals the profile's config1", "config1=%r" % stored)
        check(len(text) in (126, 158, 190) and text.startswith(b"[Profile]\r\n") and text.endswith(b"config5=1\r\n"),
              "the profile has the six-line format", "%d bytes" % len(text))

    remembered = os.path.join(a.prefix, "palvex-e2e-machine-id")
    if os.path.exists(remembered):
        with open(remembered) as f:
            earlier = f.read().strip()
        check(earlier == machine, "field12 is the same as in the earlier runs in this prefix",
              "earlier %s" % earlier)
    elif not failed:
        with open(remembered, "w") as f:
            f.write(machine + "\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
