#!/usr/bin/env python3
"""Writes the manual page of palvex-server to stdout: packaging/palvex-server.8.in with
the program's own --help text as its OPTIONS, made safe for roff (backslashes, minus
signs, a line starting with a dot or a quote), and the version and date filled in.

    manpage.py PAGE.8.in HELP_FILE VERSION DATE

tools/release.sh packages its output; tests/server/test_flags.py reads it to see that
every flag the program takes is in the page."""
import sys


def render(page_text, help_text, version, date):
    lines = help_text.rstrip("\n").replace("\\", "\\e").replace("-", "\\-").split("\n")
    options = "\n".join("\\&" + l if l.startswith((".", "'")) else l for l in lines)
    for marker, value in (("@OPTIONS@", options), ("@VERSION@", version), ("@DATE@", date)):
        assert marker in page_text, marker
        page_text = page_text.replace(marker, value)
    return page_text


if __name__ == "__main__":
    page, help_file, version, date = sys.argv[1:5]
    with open(page) as p, open(help_file) as h:
        sys.stdout.write(render(p.read(), h.read(), version, date))
