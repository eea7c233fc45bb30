#!/usr/bin/env python3
"""Checks the machine identifier of an end-to-end run against the profile file.

    check_identity.py --log requests.jsonl --prefix WINEPREFIX [--remember FILE]

The identifier every report carries (field12) must be the "config1" value of the
profile file the plug-in keeps in the Wine user's application-data folder, and the same
as in earlier runs on copies of the same prefix: the first run writes it to FILE
(default WINEPREFIX.machine-id, beside the prefix; each case runs in a throwaway copy of
the prefix, so it cannot be kept inside), later ones compare. Cases run at once: the
file is created exclusively, and whoever loses the race compares against the winner.
Prints one ok/FAIL line per check; exit status 1 when any failed.
"""
import argparse
import glob
import json
import os
import re
import sys
import time


def read_text(path):
    """The file's text, or None when there is no such file."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--log", required=True)
    ap.add_argument("--prefix", required=True)
    ap.add_argument("--remember")
    a = ap.parse_args(argv)
    remembered = a.remember or a.prefix.rstrip("/") + ".machine-id"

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

    if not failed:
        try:
            fd = os.open(remembered, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            fd = None
        if fd is not None:
            with os.fdopen(fd, "w") as f:
                f.write(machine + "\n")
    # Another case may have created the file and not yet written it: wait for its line.
    earlier = read_text(remembered)
    for _ in range(50):
        if earlier is None or earlier.endswith("\n"):
            break
        time.sleep(0.1)
        earlier = read_text(remembered)
    if earlier:
        check(earlier.strip() == machine, "field12 is the same as in the earlier runs on this prefix",
              "earlier %s (%s)" % (earlier.strip(), remembered))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
