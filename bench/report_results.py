#!/usr/bin/env python3
"""Turns the raw output of bench/run.sh into bench/RESULTS.md.

  report_results.py --work DIR --root REPO --out RESULTS.md [--targets T,T] [--seconds N]

Inputs in DIR (all written by bench/run.sh):
  <target>/addstat_cost.txt  "<case> <qpc before> <qpc after>" lines of that target's AddStatistic run
  drain_runs.txt      "plugin|bare <file> <round> <target>" per drain run, in the order they ran
  drain.jsonl         the collector's log of the drain runs (arrival time of each request)
  map-<arch>/size.json, build-<arch>/Palvex.dll
  x86-runner.txt      how 32-bit programs ran ("native" or "qemu-user <version>"), Wine's version
  load.txt            "<when> <1-minute load average>" lines taken during the run
"""
import argparse
import collections
import datetime
import json
import math
import os
import platform
import re
import struct
import subprocess

FILETIME_UNIX_OFFSET = 11644473600.0  # seconds from 1601-01-01 to 1970-01-01
DRAIN_COUNT = 200


# ---- statistics -------------------------------------------------------------------

def median(values):
    v = sorted(values)
    n = len(v)
    return v[n // 2] if n % 2 else (v[n // 2 - 1] + v[n // 2]) / 2.0


def percentile(values, p):
    """Nearest-rank percentile."""
    v = sorted(values)
    return v[max(0, math.ceil(p / 100.0 * len(v)) - 1)]


def read_samples(path):
    """{case: [microseconds, ...]} from a timed-pairs file, and the other lines."""
    freq = None
    cases = collections.defaultdict(list)
    other = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            parts = line.split()
            if not parts:
                continue
            if parts[0] == "frequency":
                freq = int(parts[1])
            elif len(parts) == 3 and freq and re.match(r"^[A-Za-z][A-Za-z0-9-]*$", parts[0]) and parts[1].isdigit():
                cases[parts[0]].append((int(parts[2]) - int(parts[1])) * 1e6 / freq)
            else:
                other.append(parts)
    if freq is None:
        raise SystemExit("%s: no frequency line" % path)
    return freq, cases, other


# ---- the HTTPS section (bench/run_tls.sh) ----------------------------------------

TLS_BEGIN = "<!-- bench/run_tls.sh: begin -->"
TLS_END = "<!-- bench/run_tls.sh: end -->"


def kept_tls_section(path):
    """The section bench/run_tls.sh wrote into the results doc, markers included, or None."""
    if not os.path.exists(path):
        return None
    text = open(path, encoding="utf-8").read()
    begin, end = text.find(TLS_BEGIN), text.find(TLS_END)
    return text[begin:end + len(TLS_END)] if 0 <= begin < end else None


# ---- 1. AddStatistic cost -----------------------------------------------------------

def addstat_figures(work):
    freq, c, _ = read_samples(os.path.join(work, "addstat_cost.txt"))
    n = len(c["addstat"])
    for k in ("empty", "noop7", "sysfree", "strlenA", "odsA", "strlenB", "odsB", "ods2", "ods2set"):
        if len(c[k]) != n:
            raise SystemExit("addstat_cost.txt: %d %s samples, %d addstat" % (len(c[k]), k, n))
    e = median(c["empty"])
    sa = median(c["strlenA"])
    sb = median(c["strlenB"])
    net = lambda xs, base: [x - base for x in xs]
    # The floor, measured two ways:
    # - direct: one plug-in call that writes the two lines itself (BenchNoop::Pop7Ods2);
    # - composed: the plug-in call (Pop7) plus each line written through System::Call (less
    #   what System spends on such a call), added up per round.
    direct = net(c["ods2"], e)
    composed = [(c["noop7"][i] - e) + (c["odsA"][i] - sa) + (c["odsB"][i] - sb) for i in range(n)]
    addstat = net(c["addstat"], e)
    rows = collections.OrderedDict()
    rows["timed pair alone (taken off the rest)"] = c["empty"]
    rows["`BenchNoop::Pop7`: plug-in call, 7 arguments"] = net(c["noop7"], e)
    rows["`System::Free 0`: stock plug-in call, 1 argument"] = net(c["sysfree"], e)
    rows["`System::Call lstrlenW` on a debug line (System's own share)"] = net(c["strlenA"], e)
    rows["`OutputDebugStringW` via System::Call, AddStatistic's line"] = net(c["odsA"], sa)
    rows["`OutputDebugStringW` via System::Call, QueueReport's line"] = net(c["odsB"], sb)
    rows["**floor, composed**: Pop7 + the two lines above, per round"] = composed
    rows["**floor, direct**: `BenchNoop::Pop7Ods2` (call + 2 lines from inside it)"] = direct
    rows["`BenchNoop::Pop7Ods2Set`: the direct floor + `SetEvent`"] = net(c["ods2set"], e)
    rows["**`Palvex::AddStatistic`**"] = addstat
    return {
        "frequency": freq,
        "rounds": n,
        "warmup": len(c["warm-addstat"]),
        "rows": rows,
        "direct_median": median(direct),
        "direct_p99": percentile(direct, 99),
        "composed_median": median(composed),
        "composed_p99": percentile(composed, 99),
        "composed_sum_of_medians": median(net(c["noop7"], e)) + median(net(c["odsA"], sa)) + median(net(c["odsB"], sb)),
        "set_median": median(net(c["ods2set"], e)),
        "pop7_median": median(net(c["noop7"], e)),
        "ods_system_median": (median(net(c["odsA"], sa)) + median(net(c["odsB"], sb))) / 2,
        "addstat_median": median(addstat),
        "addstat_p99": percentile(addstat, 99),
        "load": c["load"][0] - e if c.get("load") else None,
        "first": c["first"][0] - e if c.get("first") else None,
    }


def sync_figures(work):
    _, c, other = read_samples(os.path.join(work, "addstat_cost.txt"))
    e = median(c["empty"])
    sync = [x - e for x in c["sync"]]
    failed = sum(1 for p in other if p[0] == "failed")
    return {"n": len(sync), "warmup": len(c["warm-sync"]), "median": median(sync), "p99": percentile(sync, 99),
            "failed": failed}


# ---- 2. Drain ---------------------------------------------------------------------

def drain_figures(work, target):
    """The drain figures of one target. The runs of every target shared one collector, one
    after the other, so each run's window ends where the next run (of any target) starts."""
    arrivals = []
    with open(os.path.join(work, "drain.jsonl"), encoding="utf-8") as f:
        for line in f:
            entry = json.loads(line)
            report = entry.get("report") or {}
            arrivals.append((entry["time"], report.get("op_type")))
    runs = []
    with open(os.path.join(work, "drain_runs.txt")) as f:
        for line in f:
            fields = line.split()
            kind, path, round_no = fields[:3]
            run_target = fields[3] if len(fields) > 3 else "amd64-unicode"
            if kind == "plugin":
                freq, _, other = read_samples(path)
                lines = {p[0]: p[1:] for p in other}
                start = int(lines["start_filetime"][0]) / 1e7 - FILETIME_UNIX_OFFSET
                q0, q1, q2 = (int(x) for x in lines["qpc"])
                runs.append({"kind": kind, "target": run_target, "round": int(round_no), "start": start, "op": "3",
                             "calls_ms": (q1 - q0) * 1e3 / freq, "wait_ms": (q2 - q1) * 1e3 / freq})
            else:
                with open(path) as g:
                    m = re.search(r"start (\d+) elapsed_us ([\d.]+) failed (\d+)", g.read())
                if not m or m.group(3) != "0":
                    raise SystemExit("%s: the bare loop failed" % path)
                runs.append({"kind": kind, "target": run_target, "round": int(round_no),
                             "start": int(m.group(1)) / 1e7 - FILETIME_UNIX_OFFSET, "op": "9",
                             "loop_ms": float(m.group(2)) / 1e3})
    for i, run in enumerate(runs):
        end = runs[i + 1]["start"] if i + 1 < len(runs) else float("inf")
        mine = [t for t, op in arrivals if run["start"] <= t < end and op == run["op"]]
        strays = [t for t, op in arrivals if run["start"] <= t < end and op != run["op"]]
        if len(mine) != DRAIN_COUNT or strays:
            raise SystemExit("drain run %d (%s): %d of its requests arrived, %d others in its window"
                             % (i + 1, run["kind"], len(mine), len(strays)))
        mine.sort()
        run["first_ms"] = (mine[0] - run["start"]) * 1e3
        run["last_ms"] = (mine[-1] - run["start"]) * 1e3
        run["gaps_ms"] = [(b - a) * 1e3 for a, b in zip(mine, mine[1:])]
    runs = [r for r in runs if r["target"] == target]
    if not runs:
        raise SystemExit("drain_runs.txt: no runs of %s" % target)
    plugin = [r for r in runs if r["kind"] == "plugin"]
    bare = [r for r in runs if r["kind"] == "bare"]
    bare_by_round = {b["round"]: b for b in bare}
    pairs = [(p, bare_by_round[p["round"]]) for p in plugin]
    overheads = [(p["last_ms"] - b["last_ms"]) / DRAIN_COUNT for p, b in pairs]
    gap = lambda rs: median([g for r in rs for g in r["gaps_ms"]])
    return {
        "runs": runs,
        "pairs": pairs,
        "gap_plugin": gap(plugin),
        "gap_bare": gap(bare),
        "plugin_median": median([p["last_ms"] for p in plugin]),
        "bare_median": median([b["last_ms"] for b in bare]),
        "overhead_median": median(overheads),
        "overheads": overheads,
        "overhead_q1": percentile(overheads, 25),
        "overhead_q3": percentile(overheads, 75),
        "overhead_of_medians": (median([p["last_ms"] for p in plugin]) - median([b["last_ms"] for b in bare]))
        / DRAIN_COUNT,
    }


# ---- 3. Size ----------------------------------------------------------------------

def pe_sections(path):
    """[(name, raw size in the file, virtual size)] from a PE image's section table."""
    with open(path, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count = struct.unpack_from("<H", data, pe + 6)[0]
    opt_size = struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + opt_size
    out = []
    for i in range(count):
        raw = data[table + 40 * i: table + 40 * (i + 1)]
        name = raw[:8].rstrip(b"\0").decode("ascii", "replace")
        vsize, _, rsize = struct.unpack_from("<III", raw, 8)
        out.append((name, rsize, vsize))
    return out, len(data)


def size_figures(work):
    out = {}
    for arch in ("i686", "x86_64"):
        dll = os.path.join(work, "build-" + arch, "Palvex.dll")
        sections, size = pe_sections(dll)
        with open(os.path.join(work, "map-" + arch, "size.json")) as f:
            contrib = json.load(f)
        out[arch] = {"size": size, "sections": sections, "contrib": contrib}
    # The x86-ansi build (size only).
    dll = os.path.join(work, "build-x86-ansi", "Palvex.dll")
    if os.path.exists(dll):
        sections, size = pe_sections(dll)
        out["x86-ansi"] = {"size": size, "sections": sections}
    stock = {}
    for name in ("System.dll", "NSISdl.dll"):
        p = os.path.join("/usr/share/nsis/Plugins/x86-unicode", name)
        stock[name] = os.path.getsize(p) if os.path.exists(p) else None
    return out, stock


# ---- machine ----------------------------------------------------------------------

def run(cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=20).stdout.strip()
    except (OSError, subprocess.SubprocessError):
        return "?"


def machine(root, work):
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    osname = "?"
    if os.path.exists("/etc/os-release"):
        with open("/etc/os-release") as f:
            m = re.search(r'^PRETTY_NAME="?([^"\n]*)', f.read(), re.M)
            osname = m.group(1) if m else "?"
    commit = run(["git", "-C", root, "rev-parse", "--short", "HEAD"])
    dirty = run(["git", "-C", root, "status", "--porcelain", "--untracked-files=no", "--", "plugin", "report",
                 "identity", "probes", "cmake", "CMakeLists.txt"])
    runner, wine32 = "", "?"
    path = os.path.join(work, "x86-runner.txt")
    if os.path.exists(path):
        lines = open(path).read().splitlines() + ["", ""]
        runner, wine32 = lines[0].strip(), lines[1].strip() or "?"
    loads = []
    path = os.path.join(work, "load.txt")
    if os.path.exists(path):
        loads = [float(line.split()[1]) for line in open(path) if len(line.split()) >= 2]
    return {
        "x86_runner": runner,
        "wine32": wine32,
        "load": loads,
        "cpu": "%s, %d logical CPUs" % (cpu, os.cpu_count() or 0),
        "os": "%s, kernel %s" % (osname, platform.release()),
        "wine": run(["/usr/lib/wine/wine64", "--version"]),
        "makensis": run(["makensis", "-VERSION"]),
        "gcc": run(["x86_64-w64-mingw32-g++-posix", "-dumpversion"]),
        "commit": commit + (" (plug-in sources modified)" if dirty else ""),
        "date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC"),
    }


# ---- the document -----------------------------------------------------------------

def us(x):
    return "%.1f µs" % x


def ms(x):
    return "%.1f ms" % x


def kb(n):
    return "%.1f KB" % (n / 1000.0)


def identity_results(root):
    path = os.path.join(root, "bench", "RESULTS-identity.md")
    if not os.path.exists(path):
        return None
    text = open(path, encoding="utf-8").read()
    m = re.search(r"^## Results\n(.*?)(?=^## |\Z)", text, re.S | re.M)
    return m.group(1).strip() if m else None


def runtime_note(figs, mach):
    """The header's sentence on where the runtime figures come from."""
    runner = mach["x86_runner"]
    if runner == "native":
        how32 = ("32-bit programs ran natively on this machine (its kernel runs them; binfmt_misc has no "
                 "qemu-i386 entry), under the 32-bit loader of %s" % mach["wine32"])
    elif runner:
        how32 = ("32-bit programs ran through %s (binfmt_misc), under the 32-bit loader of %s: emulation "
                 "inflates absolute times, so judge only the ratios" % (runner, mach["wine32"]))
    else:
        how32 = ""
    if list(figs) == ["amd64-unicode"]:
        return ("**All runtime figures come from `amd64-unicode` installers under wine64** (a run with "
                "`--target amd64-unicode`); the x86 DLL is only measured for size.")
    if list(figs) == ["x86-unicode"]:
        return ("**All runtime figures come from `x86-unicode` installers under 32-bit Wine in a win32 prefix** "
                "(a run with `--target x86-unicode`): %s." % how32)
    return ("**Runtime figures come from `amd64-unicode` installers under wine64 (sections 1 and 2) and from "
            "`x86-unicode` installers under 32-bit Wine in a win32 prefix (section 4), taken in the same run.** "
            "%s." % (how32[0].upper() + how32[1:]))


def load_note(mach):
    loads = mach["load"]
    if not loads:
        return ""
    return (" During this run the 1-minute load average was %.1f to %.1f on %d logical CPUs: other sessions' "
            "builds and tests ran beside it." % (min(loads), max(loads), os.cpu_count() or 0))


def write_beside(w, figs, mach, met):
    """Section 4: every target's runtime figures side by side, and x86-unicode's own tables."""
    targets = list(figs)
    other = [t for t in targets if t != "amd64-unicode"]
    x = other[0]
    xa, xs, xd = figs[x]
    head = "| Figure | Goal | " + " | ".join("`%s`" % t for t in targets) + " |"
    rule = "|---|---|" + "---|" * len(targets)
    cells = lambda f: " | ".join(f(*figs[t]) for t in targets)

    w("## 4. x86-unicode beside amd64-unicode")
    w("")
    w("The same benchmarks built for `x86-unicode`: `bench/addstat_cost.nsi` and `bench/drain_plugin.nsi` "
      "compiled with `Target x86-unicode` against the i686 `Palvex.dll` of section 3, with an i686 build of "
      "`BenchNoop.dll` and of `drain_bare.exe`, run by 32-bit Wine (`/usr/lib/wine/wine`, %s) in a win32 "
      "prefix of their own. They ran in the same run as the amd64 figures: the two AddStatistic-cost installers "
      "one after the other, then %d drain rounds, each running the amd64 plug-in installer and bare loop and "
      "the x86 ones against the same collector (the order of the targets and of plug-in and bare loop "
      "alternating from round to round). Both prefixes' Wine servers stayed up for the whole run, so no timed "
      "program started a prefix." % (mach["wine32"], len(xd["pairs"])))
    w("")
    if mach["x86_runner"] == "native":
        w("**How the x86 figures were taken: natively.** This machine's kernel runs 32-bit programs itself "
          "(binfmt_misc holds no `qemu-i386` entry), so the 32-bit Wine loader ran without emulation. Where "
          "the kernel has no 32-bit support, 32-bit Wine runs through qemu-user 10 instead "
          "(`tools/qemu-i386-binfmt.sh`); there every instruction is translated and absolute times come out "
          "several times larger, so only the ratios below, each taken within one process or one round, are "
          "to be compared between such runs, never the microseconds or milliseconds.")
    else:
        w("**How the x86 figures were taken: through %s.** The 32-bit Wine loader ran emulated "
          "(binfmt_misc), which inflates absolute times: judge only the ratios below, each taken within one "
          "process or one round, not the microseconds or milliseconds." % mach["x86_runner"])
    w("")
    w(head)
    w(rule)
    w("| AddStatistic / floor (direct), medians | ≤ 1.25 × | %s |" %
      cells(lambda a, s, d: "**%.2f ×** (%s / %s)" % (a["addstat_median"] / a["direct_median"],
                                                    us(a["addstat_median"]), us(a["direct_median"]))))
    w("| AddStatistic / floor at the 99th percentiles | | %s |" %
      cells(lambda a, s, d: "%.2f × (%s / %s)" % (a["addstat_p99"] / a["direct_p99"], us(a["addstat_p99"]),
                                                  us(a["direct_p99"]))))
    w("| AddStatistic / floor (composed), medians | | %s |" %
      cells(lambda a, s, d: "%.2f ×" % (a["addstat_median"] / a["composed_median"])))
    w("| Synchronous WinINet GET (50 ms server) / AddStatistic, medians | ≥ 300 × | %s |" %
      cells(lambda a, s, d: "**%.0f ×** (%s vs %s)" % (s["median"] / a["addstat_median"], ms(s["median"] / 1000),
                                                     us(a["addstat_median"]))))
    w("| Synchronous / AddStatistic at the 99th percentiles | | %s |" %
      cells(lambda a, s, d: "%.0f ×" % (s["p99"] / a["addstat_p99"])))
    w("| Drain overhead per report beyond a bare WinINet loop, median of the paired rounds | ≤ 1 ms | %s |" %
      cells(lambda a, s, d: "**%.2f ms** (half of the rounds %.2f to %.2f)" %
            (d["overhead_median"], d["overhead_q1"], d["overhead_q3"])))
    w("| Drain of 200 reports, medians: plug-in / bare loop | | %s |" %
      cells(lambda a, s, d: "%s / %s (%.3f ×)" % (ms(d["plugin_median"]), ms(d["bare_median"]),
                                                  d["plugin_median"] / d["bare_median"])))
    w("| Median time between two arrivals: plug-in − bare loop | | %s |" %
      cells(lambda a, s, d: "%.2f ms (%.2f vs %.2f)" % (d["gap_plugin"] - d["gap_bare"], d["gap_plugin"],
                                                        d["gap_bare"])))
    w("| Debug line from a plug-in function (direct floor − call alone, per line) | | %s |" %
      cells(lambda a, s, d: us((a["direct_median"] - a["pop7_median"]) / 2)))
    w("")
    w("The goals, judged for %s: AddStatistic / floor %s, synchronous / AddStatistic %s, drain overhead %s." %
      (x, met(xa["addstat_median"] / xa["direct_median"] <= 1.25), met(xs["median"] / xa["addstat_median"] >= 300),
       met(xd["overhead_median"] <= 1.0)))
    w("")
    w("### %s: installer-thread cost, every case" % x)
    w("")
    w("As in section 1 (%d timed rounds after %d warm-up ones, the timed pair's median taken off), beside "
      "the amd64 medians of the same run." % (xa["rounds"], xa["warmup"]))
    w("")
    w("| Case (the timed pair taken off) | %s median | 99th percentile | Min | amd64-unicode median |" % x)
    w("|---|---|---|---|---|")
    amd = figs["amd64-unicode"][0]["rows"] if "amd64-unicode" in figs else {}
    for name, values in xa["rows"].items():
        w("| %s | %s | %s | %s | %s |" % (name, us(median(values)), us(percentile(values, 99)), us(min(values)),
                                         us(median(amd[name])) if name in amd else ""))
    w("")
    w("- One synchronous report: median %s, 99th percentile %s (%d timed, %d warm-up%s)." %
      (ms(xs["median"] / 1000), ms(xs["p99"] / 1000), xs["n"], xs["warmup"],
       "" if not xs["failed"] else ", %d failed" % xs["failed"]))
    if xa["load"] is not None:
        w("- Not in the figures: the first plug-in call, %s (NSIS extracts and loads `Palvex.dll`; the attach "
          "notification obtains the machine identifier), and the first accepted call, %s (it starts the worker)." %
          (ms(xa["load"] / 1000), ms(xa["first"] / 1000)))
    w("")
    w("### %s: drain rounds" % x)
    w("")
    w("| Round | Plug-in: last arrival | its 200 calls took | its WaitThread took | Bare loop: last arrival | "
      "Overhead per report |")
    w("|---|---|---|---|---|---|")
    for p, b in xd["pairs"]:
        w("| %d | %s | %s | %s | %s | %.2f ms |" % (p["round"], ms(p["last_ms"]), ms(p["calls_ms"]), ms(p["wait_ms"]),
                                                  ms(b["last_ms"]), (p["last_ms"] - b["last_ms"]) / DRAIN_COUNT))
    w("")
    w("- Plug-in: median %s until the last report arrived (%.2f ms per report); bare loop: median %s "
      "(%.2f ms per report). Overhead per report %.2f ms (median over the rounds); from the two medians %.2f ms." %
      (ms(xd["plugin_median"]), xd["plugin_median"] / DRAIN_COUNT, ms(xd["bare_median"]),
       xd["bare_median"] / DRAIN_COUNT, xd["overhead_median"], xd["overhead_of_medians"]))
    w("- The same limits as in section 2 apply: one WinINet report already takes several milliseconds under "
      "Wine and the machine's pace drifts between rounds (the bare loop's median time between arrivals ranges "
      "from %.1f to %.1f ms over the rounds), so the per-report overhead is resolved to a few tenths of a "
      "millisecond at best." %
      (min(median(r["gaps_ms"]) for r in xd["runs"] if r["kind"] == "bare"),
       max(median(r["gaps_ms"]) for r in xd["runs"] if r["kind"] == "bare")))
    w("")


def write(args, figs, sizes, stock, mach):
    out = []
    w = out.append
    # Sections 1 and 2 describe one target in full: amd64-unicode where it ran; section 4
    # sets x86-unicode beside it.
    main_target = "amd64-unicode" if "amd64-unicode" in figs else next(iter(figs))
    a, s, d = figs[main_target]
    ratio = a["addstat_median"] / a["direct_median"]
    ods_direct = (a["direct_median"] - a["pop7_median"]) / 2
    ratio_composed = a["addstat_median"] / a["composed_median"]
    speedup = s["median"] / a["addstat_median"]
    x86 = sizes["i686"]["size"]
    x64 = sizes["x86_64"]["size"]
    ansi = sizes.get("x86-ansi")
    met = lambda ok: "met" if ok else "**not met**"

    w("# Benchmarks")
    w("")
    w("Written by `bench/run.sh` on %s at commit %s (the run took %d s). Do not edit by hand: "
      "re-run the command; `bench/README.md` says what each part does." % (mach["date"], mach["commit"], args.seconds))
    w("")
    w("Machine: %s; %s; %s; makensis %s; mingw-w64 GCC %s; plug-in built as the project builds it (-Os, "
      "toolchain files in `cmake/`)." % (mach["cpu"], mach["os"], mach["wine"], mach["makensis"], mach["gcc"]))
    w("")
    w(runtime_note(figs, mach) + " Nobody listens on the debugger output channel in "
      "these runs (no debugger attached, no DBWIN listener, `WINEDEBUG=-all`): `OutputDebugStringW` costs more "
      "when someone listens. The plug-in, the floor and the synchronous way were timed in the same installer "
      "process, interleaved, under the same conditions. The machine is shared with other work, so figures "
      "move by some tens of percent between runs; the ratios, taken within one run, move less." + load_note(mach))
    w("")
    w("## Summary")
    w("")
    w("| Figure | Goal | Measured | |")
    w("|---|---|---|---|")
    # One row per figure and target, the targets of a figure side by side.
    for t, (ta, ts, td) in figs.items():
        r = ta["addstat_median"] / ta["direct_median"]
        w("| %s: AddStatistic, installer-thread time per call | ≤ 1.25 × the floor | median %s, 99th percentile "
          "%s; floor %s: **%.2f ×** | %s |" % (t, us(ta["addstat_median"]), us(ta["addstat_p99"]),
                                              us(ta["direct_median"]), r, met(r <= 1.25)))
    for t, (ta, ts, td) in figs.items():
        x = ts["median"] / ta["addstat_median"]
        w("| %s: AddStatistic vs one synchronous WinINet GET per report (50 ms server) | ≥ 300 × less | %s vs %s: "
          "**%.0f ×** less | %s |" % (t, us(ta["addstat_median"]), ms(ts["median"] / 1000), x, met(x >= 300)))
    for t, (ta, ts, td) in figs.items():
        w("| %s: Drain of 200 reports (5 ms server): overhead per report beyond a bare WinINet loop | ≤ 1 ms | "
          "**%.2f ms** (median of %d paired rounds; drain %s vs bare loop %s) | %s |" %
          (t, td["overhead_median"], len(td["pairs"]), ms(td["plugin_median"]), ms(td["bare_median"]),
           met(td["overhead_median"] <= 1.0)))
    w("| x86-unicode `Palvex.dll` | ≤ 64 KB | **%s** (%d bytes) | %s |" % (kb(x86), x86, met(x86 <= 64000)))
    if ansi:
        w("| x86-ansi `Palvex.dll` | ≤ 64 KB | **%s** (%d bytes) | %s |" %
          (kb(ansi["size"]), ansi["size"], met(ansi["size"] <= 64000)))
    w("| amd64-unicode `Palvex.dll` | none | %s (%d bytes) | |" % (kb(x64), x64))
    w("")
    w("KB here is 1000 bytes, as in the stock sizes the goal quotes: `System.dll` %s, `NSISdl.dll` %s "
      "(x86-unicode, NSIS %s on this machine)." % (kb(stock["System.dll"]) if stock["System.dll"] else "?",
                                                  kb(stock["NSISdl.dll"]) if stock["NSISdl.dll"] else "?",
                                                  mach["makensis"]))
    w("")

    # -- 1
    w("## 1. Installer-thread cost of one AddStatistic")
    w("")
    w("`bench/addstat_cost.nsi`, compiled by makensis 3.08 (`Unicode true`, `Target %s`) with the "
      "build's `Palvex.dll`, runs %d timed rounds after %d warm-up rounds. Port 80 is served by "
      "`tools/collector.py --stall`: the worker sends the first report and then waits for an answer that never "
      "comes, so every timed call only queues (WaitThread is not called; the queue ends %d records long). "
      "Each round times ten cases in turn, each between two `System::Call kernel32::QueryPerformanceCounter` "
      "(%d ticks per second, 0.1 µs). The case \"timed pair alone\" is the two timing calls with nothing "
      "between them; its median is taken off every other case. Once the timings are written the collector is "
      "stopped, so the plug-in's drain at unload meets a closed port and the installer exits at once." %
      (main_target, a["rounds"], a["warmup"], a["rounds"] + a["warmup"] + 1, a["frequency"]))
    w("")
    w("The floor the design sets is one plug-in call plus the two debug lines that every accepted call "
      "writes (AddStatistic's argument line and QueueReport's record line). It is measured two ways in the "
      "same rounds, with `bench/addstat_noop.cpp` (`BenchNoop.dll`), a plug-in whose functions take the same "
      "seven arguments, pop and free them, and, like Palvex, register the installer's unload callback so that "
      "they stay loaded between calls as Palvex does:")
    w("")
    w("- **direct** (the goal's floor): `BenchNoop::Pop7Ods2` pops the seven items and writes the two lines "
      "(fixed texts of the same length) with `OutputDebugStringW`, from the same place in the call stack as "
      "AddStatistic writes them.")
    w("- **composed**: `BenchNoop::Pop7` (the call alone) plus each line written by "
      "`System::Call kernel32::OutputDebugStringW(w r4)`, less `System::Call kernel32::lstrlenW(w r4)` on the "
      "same text (what System itself spends on such a call), added up per round. Under Wine "
      "`OutputDebugStringW` raises an exception that is dispatched through the caller's frames, so a line "
      "costs more when written from System's call code (%s per line in this run) than from a plug-in "
      "function (%s: the direct floor less the call alone). The composed floor is the more lenient one; "
      "it is shown, not used for the goal." % (us(a["ods_system_median"]), us(ods_direct)))
    w("")
    w("The stock `System::Free 0` (one argument, frees a null pointer) is shown as the cheapest stock plug-in "
      "call, and `BenchNoop::Pop7Ods2Set` adds the one thing QueueReport must do beyond the floor to wake its "
      "worker, `SetEvent` on the wake-up event (a round trip to the Wine server).")
    w("")
    w("| Case (the timed pair taken off) | Median | 99th percentile | Min |")
    w("|---|---|---|---|")
    for name, values in a["rows"].items():
        w("| %s | %s | %s | %s |" % (name, us(median(values)), us(percentile(values, 99)), us(min(values))))
    w("")
    w("- AddStatistic: median %s, 99th percentile %s over %d calls." %
      (us(a["addstat_median"]), us(a["addstat_p99"]), a["rounds"]))
    w("- Direct floor: median %s, 99th percentile %s. **AddStatistic / floor = %.2f ×** (goal ≤ 1.25 ×, %s); "
      "at the 99th percentiles %.2f ×." % (us(a["direct_median"]), us(a["direct_p99"]), ratio, met(ratio <= 1.25),
                                          a["addstat_p99"] / a["direct_p99"]))
    w("- Composed floor: median %s (sum of its parts' medians %s); AddStatistic / composed floor = %.2f ×." %
      (us(a["composed_median"]), us(a["composed_sum_of_medians"]), ratio_composed))
    extra = a["addstat_median"] - a["direct_median"]
    set_cost = a["set_median"] - a["direct_median"]
    if extra <= 0:
        w("- AddStatistic measured %s below the direct floor: within this run's noise, nothing is left to "
          "tell apart beyond the floor. `SetEvent` alone adds %s to the floor (the floor plus `SetEvent`: %s)." %
          (us(-extra), us(set_cost), us(a["set_median"])))
    else:
        w("- Beyond the direct floor AddStatistic spends %s. `SetEvent` alone adds %s to the floor (the floor "
          "plus `SetEvent`: %s)%s" % (us(extra), us(set_cost), us(a["set_median"]),
                                      ", so it is most of the difference; the rest (popping into the buffers, "
                                      "formatting the two lines, the conversions, the record copy and the lock) "
                                      "is about %s." % us(max(0.0, a["addstat_median"] - a["set_median"]))
                                      if set_cost > 0.5 * extra else "."))
    if ratio > 1.25:
        w("- Without the `SetEvent` AddStatistic would be about %.2f × the floor. QueueReport sets the event "
          "after every append, also when it is already set (the worker busy with a request, or records "
          "queued): under Wine each `SetEvent` is a round trip to the Wine server. Setting it only when "
          "the reporter knows it is not set would take it off most calls of a burst." % ((a["addstat_median"] - set_cost) / a["direct_median"]))
    if a["load"] is not None:
        w("- Not in the figures: the first plug-in call, %s (a refused call: NSIS extracts and loads "
          "`Palvex.dll`, whose attach notification obtains the machine identifier; see the last section), and "
          "the first accepted call, %s (it starts the worker thread)." % (ms(a["load"] / 1000),
                                                                        ms(a["first"] / 1000)))
    w("")
    w("### The synchronous way")
    w("")
    w("In the same installer, every %dth round also times one report sent the way an author would without "
      "the plug-in: one WinINet GET on the installer's thread through the stock System plug-in, "
      "`InternetOpenW`, `InternetConnectW`, `HttpOpenRequestW` (a report URL of the same shape), "
      "`HttpSendRequestW`, `InternetCloseHandle` × 3, against a second `tools/collector.py --delay-ms 50` "
      "(on a free loopback port, as port 80 holds the stalled one). %d timed reports after %d warm-up ones%s." %
      (a["rounds"] // max(1, s["n"]), s["n"], s["warmup"],
       "" if not s["failed"] else "; %d failed" % s["failed"]))
    w("")
    w("| | Median | 99th percentile |")
    w("|---|---|---|")
    w("| One synchronous report | %s | %s |" % (ms(s["median"] / 1000), ms(s["p99"] / 1000)))
    w("| One AddStatistic | %s | %s |" % (ms(a["addstat_median"] / 1000), ms(a["addstat_p99"] / 1000)))
    w("| Floor (direct) | %s | %s |" % (ms(a["direct_median"] / 1000), ms(a["direct_p99"] / 1000)))
    w("| Synchronous / AddStatistic | %.0f × | %.0f × |" % (speedup, s["p99"] / a["addstat_p99"]))
    w("")
    w("Goal ≥ 300 × less installer-thread time per report: %s. The floor alone would give %.0f ×. Under "
      "Wine WinINet adds about %s to the server's 50 ms; a debug line costs %s here (the goal assumed "
      "43 µs)." % (met(speedup >= 300), s["median"] / a["direct_median"], ms(s["median"] / 1000 - 50),
                  us(ods_direct)))
    w("")

    # -- 2
    w("## 2. Drain")
    w("")
    w("`bench/drain_plugin.nsi` loads the plug-in with one refused call, then calls AddStatistic 200 times in "
      "a row and WaitThread, against `tools/collector.py --delay-ms 5` on port 80. The drain time runs from "
      "the system time the installer reads just before its first accepted call "
      "(`GetSystemTimePreciseAsFileTime`, the same clock as the collector's under Wine) to the arrival of "
      "the 200th request in the collector's JSON log (its `time` field). Against the same collector, "
      "`bench/drain_bare.cpp` does exactly the worker's per-report WinINet sequence (`InternetOpenW`, "
      "`InternetConnectW`, `HttpOpenRequestA`, `HttpSendRequestW`, `InternetCloseHandle` × 3) 200 times in a "
      "plain loop on a thread it starts, as the worker runs (under Wine the same loop ran about 0.9 ms per "
      "report slower on a process's main thread here, which would flatter the plug-in), with a URL of the "
      "same shape and length, timed the same way. Each round runs both, the "
      "order alternating between rounds. Overhead per report = (plug-in drain − bare loop) / 200 within each "
      "round.")
    w("")
    w("| Round | Plug-in: last arrival | its 200 calls took | its WaitThread took | Bare loop: last arrival | "
      "Overhead per report |")
    w("|---|---|---|---|---|---|")
    for p, b in d["pairs"]:
        w("| %d | %s | %s | %s | %s | %.2f ms |" % (p["round"], ms(p["last_ms"]), ms(p["calls_ms"]), ms(p["wait_ms"]),
                                                  ms(b["last_ms"]), (p["last_ms"] - b["last_ms"]) / DRAIN_COUNT))
    w("")
    w("- Plug-in: median %s until the last report arrived (%.2f ms per report); bare loop: median %s "
      "(%.2f ms per report)." % (ms(d["plugin_median"]), d["plugin_median"] / DRAIN_COUNT, ms(d["bare_median"]),
                                  d["bare_median"] / DRAIN_COUNT))
    w("- **Overhead per report: %.2f ms**, the median over the rounds; half of the rounds lie between "
      "%.2f and %.2f ms; from the two medians: %.2f ms. Goal ≤ 1 ms: %s." %
      (d["overhead_median"], d["overhead_q1"], d["overhead_q3"], d["overhead_of_medians"],
       met(d["overhead_median"] <= 1.0)))
    w("- Cross-check that does not depend on the slow moments of a run: the median time between two "
      "consecutive arrivals is %.2f ms for the plug-in and %.2f ms for the bare loop, %.2f ms apart." %
      (d["gap_plugin"], d["gap_bare"], d["gap_plugin"] - d["gap_bare"]))
    w("- How far to trust it: under Wine one WinINet report against a server that answers at once already "
      "takes about 10 ms, nearly all in `HttpSendRequestW` (WinINet also writes every answer into its URL "
      "cache, which `bench/run.sh` empties before it starts), and the machine's pace drifts within seconds: "
      "the same loop gives medians between consecutive arrivals of %.1f to %.1f ms from one round to the "
      "next. That drift, not the plug-in, is what the spread of the rounds shows; the goal's 1 ms is at the "
      "edge of what this setup can resolve." %
      (min(median(r["gaps_ms"]) for r in d["runs"] if r["kind"] == "bare"),
       max(median(r["gaps_ms"]) for r in d["runs"] if r["kind"] == "bare")))
    w("- WaitThread returns at the first of StopWorker's 500 ms passes after the queue is empty, not when "
      "the last report has gone out: the worker resets the wake-up event when it takes the last record and "
      "sleeps until the next pass sets it again. That is why \"its WaitThread took\" lands just after a "
      "multiple of 500 ms.")
    w("")

    # -- 3
    w("## 3. Size")
    w("")
    w("| | Bytes | |")
    w("|---|---|---|")
    w("| x86-unicode `Palvex.dll` | %d | %s (goal ≤ 64 KB: %s) |" % (x86, kb(x86), met(x86 <= 64000)))
    if ansi:
        w("| x86-ansi `Palvex.dll` | %d | %s (goal ≤ 64 KB: %s) |" % (ansi["size"], kb(ansi["size"]),
                                                                    met(ansi["size"] <= 64000)))
    w("| amd64-unicode `Palvex.dll` | %d | %s |" % (x64, kb(x64)))
    for name, n in stock.items():
        if n:
            w("| stock x86-unicode `%s` | %d | %s |" % (name, n, kb(n)))
    if ansi:
        content = lambda z: sum(v for _, _, v in z["sections"])
        w("")
        w("x86-ansi beside x86-unicode: the sections' contents are %+d bytes (`.text` %+d: the conversion of "
          "narrow stack text); each section is padded to 512 bytes in the file, so the files differ by %+d bytes." %
          (content(ansi) - content(sizes["i686"]),
           dict((n, v) for n, _, v in ansi["sections"]).get(".text", 0) -
           dict((n, v) for n, _, v in sizes["i686"]["sections"]).get(".text", 0),
           ansi["size"] - x86))
    w("")
    w("Where the bytes go: each DLL was linked again by hand with the build's own link command "
      "(`CMakeFiles/Palvex.dir/link.txt`) plus `-Wl,-Map`, in a scratch folder (the result has the build's "
      "size), and `bench/report_size.py` added up the input sections the link kept, by origin. Input "
      "sections are counted before each output section is padded to 512 bytes in the file, so they add up "
      "to a little less than the file.")
    for arch, label in (("i686", "x86"), ("x86_64", "x64")):
        z = sizes[arch]
        w("")
        w("**%s**, sections in the file: %s; headers and padding make up the rest of the %d bytes." %
          (label, ", ".join("`%s` %d" % (n, r) for n, r, _ in z["sections"] if r), z["size"]))
        w("")
        w("| By origin | Bytes |")
        w("|---|---|")
        names = {"ours": "Palvex's own code and data", "imports": "import tables (kernel32, wininet, ...)",
                 "startup": "DLL start-up objects, linker-made import thunks"}
        for g, n in z["contrib"]["by_group"]:
            w("| %s | %d |" % (names.get(g, g), n))
        w("")
        w("| Top contributors | Bytes |")
        w("|---|---|")
        for n, v in z["contrib"]["by_object"][:12]:
            w("| %s | %d |" % (n, v))
    w("")
    groups = sizes["i686"]["contrib"]["by_group"]
    total = sum(v for _, v in groups)
    areas = collections.Counter()
    for name, v in sizes["i686"]["contrib"]["by_object"]:
        if ":" in name:
            continue
        area = next((d for d in ("plugin", "report", "identity", "probes")
                     if os.path.exists(os.path.join(args.root, d, name))), "other")
        areas[area] += v
    w("x86 reading: of the %d bytes of kept input sections, Palvex's own objects are %d: identity %d and "
      "probes %d (the machine identifier), report %d and plugin %d (the reporting spine)%s. The rest is the "
      "C++ and C run-time pieces linked statically (%s) and the import tables. %s" %
      (total, dict(groups).get("ours", 0), areas["identity"], areas["probes"], areas["report"], areas["plugin"],
       (", other %d" % areas["other"]) if areas["other"] else "",
       ", ".join("%s %d" % (g, v) for g, v in groups if g not in ("ours", "imports")),
       "The goal is met, with the standard queue kept." if x86 <= 64000 else
       "The goal is not met; the table shows where to look."))
    w("")

    # -- 4
    if len(figs) > 1:
        write_beside(w, figs, mach, met)

    # -- identity
    w("## Machine identifier: attach cost")
    w("")
    w("Measured separately by `bench/attach_cost.sh` (its own command, not run by `bench/run.sh`); method, "
      "machine and reading are in [RESULTS-identity.md](RESULTS-identity.md). Its figures, copied from there:")
    w("")
    ident = identity_results(args.root)
    w(ident if ident else "(bench/RESULTS-identity.md not found)")
    w("")
    w("Goals there: first load ≤ 50 ms, cached load ≤ 1 ms.")
    w("")

    # The HTTPS build's section is written by bench/run_tls.sh: kept as it is.
    kept = kept_tls_section(args.out)
    if kept:
        w(kept)
        w("")
    with open(args.out, "w", encoding="utf-8") as f:
        f.write("\n".join(out))
    print("\n".join(out[:18]))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--work", required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--seconds", type=int, default=0)
    p.add_argument("--targets", default="amd64-unicode", help="comma-separated: amd64-unicode, x86-unicode")
    args = p.parse_args()
    figs = collections.OrderedDict()
    for t in args.targets.split(","):
        tdir = os.path.join(args.work, t)
        figs[t] = (addstat_figures(tdir), sync_figures(tdir), drain_figures(args.work, t))
    sizes, stock = size_figures(args.work)
    write(args, figs, sizes, stock, machine(args.root, args.work))


if __name__ == "__main__":
    main()
