#!/usr/bin/env python3
"""Reads the JUnit file that `ctest --output-junit` wrote and prints one line for
tools/test.sh: "<passed> <failed> <skipped>", then the names of the tests that failed
or were skipped, one per line, prefixed "failed " or "skipped ".

A ctest run that wrote no file (it could not start) counts as nothing here; the caller
counts its exit code. Tests that ctest could not run ("notrun", e.g. a missing program)
count as failed."""
import sys
import xml.etree.ElementTree as ET


def main() -> int:
    path = sys.argv[1]
    try:
        root = ET.parse(path).getroot()
    except (OSError, ET.ParseError) as e:
        print("0 0 0")
        print(f"error cannot read {path}: {e}")
        return 0
    passed = failed = skipped = 0
    names = []
    for case in root.iter("testcase"):
        name = case.get("name", "?")
        status = case.get("status", "")
        if case.find("failure") is not None or case.find("error") is not None or status == "fail":
            failed += 1
            names.append(f"failed {name}")
        elif case.find("skipped") is not None or status in ("disabled", "notrun"):
            # ctest marks both SKIP_RETURN_CODE and a missing program this way; tell
            # them apart by the message it wrote.
            msg = (case.find("skipped").get("message", "") if case.find("skipped") is not None else status)
            if "disabled" in msg.lower() or "skip" in msg.lower():
                skipped += 1
                names.append(f"skipped {name}")
            else:
                failed += 1
                names.append(f"failed {name} ({msg or 'not run'})")
        else:
            passed += 1
    print(f"{passed} {failed} {skipped}")
    for n in names:
        print(n)
    return 0


if __name__ == "__main__":
    sys.exit(main())
