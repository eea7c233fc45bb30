#!/usr/bin/env python3
"""Where the bytes of Palvex.dll go, from a GNU ld map file (-Wl,-Map) of the link.

  report_size.py MAP [--json OUT]

Reads the "Linker script and memory map" part (input sections the link kept; the
discarded ones listed before it are not counted) and adds up the sizes of the input
sections per output section and per contributor: our own objects by name, the GCC and
mingw-w64 libraries by archive, import libraries as "imports". Padding between input
sections is not attributed. Prints a table; --json writes the numbers for the results doc.
"""
import argparse
import collections
import json
import os
import re

SECTION_LINE = re.compile(r"^ (\.[^\s]+|COMMON)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
SECTION_NAME_ONLY = re.compile(r"^ (\.[^\s]+|COMMON)\s*$")
CONTINUATION = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
OUTPUT_SECTION = re.compile(r"^(\.[^\s]+)\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)")
OUTPUT_NAME_ONLY = re.compile(r"^(\.[^\s]+)\s*$")
OUTPUT_CONT = re.compile(r"^\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s*$")

IMPORT_LIBS = {"libkernel32.a", "libwininet.a", "libnetapi32.a", "libshlwapi.a", "libshell32.a",
               "libadvapi32.a", "libuser32.a", "libgdi32.a", "libole32.a", "liboleaut32.a",
               "libmsvcrt.a", "libiphlpapi.a", "libuuid.a", "libwinspool.a", "libcomdlg32.a"}


def contributor(path):
    """(group, name): group is the library or "ours", name the object within it."""
    m = re.match(r"^(.*?)\((.*)\)$", path)
    if m:
        archive, member = os.path.basename(m.group(1)), m.group(2)
    else:
        archive, member = None, os.path.basename(path)
    if archive in ("libpalvex_core.a", "libpalvex_shell.a", "objects.a"):
        return "ours", member.replace(".cpp.obj", ".cpp")
    if archive in IMPORT_LIBS:
        return "imports", archive
    if archive is None:
        return "startup", member
    return archive, member


def parse(path):
    lines = open(path, encoding="utf-8", errors="replace").read().split("\n")
    try:
        start = next(i for i, l in enumerate(lines) if l.startswith("Linker script and memory map"))
    except StopIteration:
        raise SystemExit("%s: no memory map in this file" % path)
    outputs = collections.OrderedDict()
    inputs = []  # (output section, input section, size, group, name)
    current = None
    pending_input = None
    pending_output = None
    for line in lines[start + 1:]:
        if pending_output is not None:
            m = OUTPUT_CONT.match(line)
            if m:
                outputs[pending_output] = int(m.group(2), 16)
                current = pending_output
            pending_output = None
            continue
        if pending_input is not None:
            m = CONTINUATION.match(line)
            pending = pending_input
            pending_input = None
            if m:
                size = int(m.group(2), 16)
                if size and current:
                    inputs.append((current, pending, size) + contributor(m.group(3).strip()))
                continue
        m = OUTPUT_SECTION.match(line)
        if m:
            current = m.group(1)
            outputs[current] = int(m.group(3), 16)
            continue
        m = OUTPUT_NAME_ONLY.match(line)
        if m:
            pending_output = m.group(1)
            continue
        m = SECTION_LINE.match(line)
        if m:
            size = int(m.group(3), 16)
            if size and current and int(m.group(2), 16) != 0:
                inputs.append((current, m.group(1), size) + contributor(m.group(4).strip()))
            continue
        m = SECTION_NAME_ONLY.match(line)
        if m:
            pending_input = m.group(1)
    return outputs, inputs


def summarise(outputs, inputs):
    by_group = collections.Counter()
    by_object = collections.Counter()
    by_section = collections.defaultdict(collections.Counter)
    for out, _, size, group, name in inputs:
        by_group[group] += size
        by_object[(group, name)] += size
        by_section[out][group] += size
    return {
        "output_sections": {k: v for k, v in outputs.items() if v},
        "by_group": by_group.most_common(),
        "by_object": [["%s: %s" % (g, n) if g != "ours" else n, s] for (g, n), s in by_object.most_common()],
        "by_section": {k: v.most_common() for k, v in by_section.items()},
    }


def main():
    p = argparse.ArgumentParser()
    p.add_argument("map")
    p.add_argument("--json")
    a = p.parse_args()
    s = summarise(*parse(a.map))
    if a.json:
        with open(a.json, "w") as f:
            json.dump(s, f, indent=1)
    print("output sections (bytes in memory):")
    for k, v in s["output_sections"].items():
        print("  %-10s %7d" % (k, v))
    print("by library:")
    for g, v in s["by_group"]:
        print("  %-22s %7d" % (g, v))
    print("top objects:")
    for n, v in s["by_object"][:20]:
        print("  %-50s %7d" % (n, v))


if __name__ == "__main__":
    main()
