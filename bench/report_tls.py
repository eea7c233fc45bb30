#!/usr/bin/env python3
"""Writes the section "Reports over HTTPS" of bench/RESULTS.md from the raw output of
bench/run_tls.sh, between the markers report_results.py keeps when bench/run.sh
rewrites the rest of the file (the section is replaced, or added at the end).

  report_tls.py --work DIR --root REPO --out RESULTS.md [--seconds N]

DIR holds what bench/run_tls.sh wrote, in the same formats as bench/run.sh's work
folder (addstat_cost.txt, drain_runs.txt, drain.jsonl, ...); the figures are computed
by report_results.py's own functions.
"""
import argparse
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import report_results as rr  # noqa: E402


def section(args, a, s, d, mach):
    out = []
    w = out.append
    met = lambda ok: "met" if ok else "**not met**"
    ratio = a["addstat_median"] / a["direct_median"]
    w(rr.TLS_BEGIN)
    w("## Reports over HTTPS")
    w("")
    w("Written by `bench/run_tls.sh` on %s at commit %s (the run took %d s); re-run that command to "
      "update this section (`bench/run.sh` keeps it as it is)." % (mach["date"], mach["commit"], args.seconds))
    w("")
    w("The HTTPS build of the plug-in (`-DPALVEX_REPORT_HTTPS=ON -DPALVEX_REPORT_HOST=localhost`), "
      "`amd64-unicode` installers under wine64 (%s), on %s. Server: `tools/collector.py --tls-cert --tls-key` "
      "(Python's `ssl`, OpenSSL) on 127.0.0.1:443, with a certificate for `localhost` from a test authority "
      "made by the run and trusted only in the benchmark's own Wine prefix. WinINet checks that certificate "
      "on every report (chain, host name, dates, and the authority's revocation list, read from a file). "
      "Each report is a new TLS connection with a full handshake: the plug-in opens and closes its own "
      "session, connection and request per report, as over HTTP." % (mach["wine"], mach["cpu"]))
    w("")
    w("| Figure | Goal | Measured | |")
    w("|---|---|---|---|")
    w("| Drain of 200 reports over TLS (5 ms server): overhead per report beyond a bare WinINet loop over "
      "TLS | ≤ 1 ms | **%.2f ms** (median of %d paired rounds; drain %.1f ms vs bare loop %.1f ms) | %s |"
      % (d["overhead_median"], len(d["pairs"]), d["plugin_median"], d["bare_median"],
         met(d["overhead_median"] <= 1.0)))
    w("| AddStatistic of the HTTPS build, installer-thread time per call | ≤ 1.25 × the floor | median %s, "
      "99th percentile %s; floor %s: **%.2f ×** | %s |"
      % (rr.us(a["addstat_median"]), rr.us(a["addstat_p99"]), rr.us(a["direct_median"]), ratio,
         met(ratio <= 1.25)))
    w("")
    w("### Drain over TLS")
    w("")
    w("As in \"Drain\" above, with the HTTPS build and `drain_bare.exe 200 https` (host `localhost`, port 443, "
      "`INTERNET_FLAG_SECURE`, otherwise the worker's exact sequence); the two alternate within one run "
      "against one TLS collector answering after 5 ms.")
    w("")
    w("| Round | Plug-in: last arrival | its WaitThread took | Bare loop: last arrival | Overhead per report |")
    w("|---|---|---|---|---|")
    for p, b in d["pairs"]:
        w("| %d | %s | %s | %s | %.2f ms |" % (p["round"], rr.ms(p["last_ms"]), rr.ms(p["wait_ms"]),
                                              rr.ms(b["last_ms"]), (p["last_ms"] - b["last_ms"]) / rr.DRAIN_COUNT))
    w("")
    w("- Plug-in: median %s until the last report arrived (%.2f ms per report); bare loop over TLS: median %s "
      "(%.2f ms per report)." % (rr.ms(d["plugin_median"]), d["plugin_median"] / rr.DRAIN_COUNT,
                                 rr.ms(d["bare_median"]), d["bare_median"] / rr.DRAIN_COUNT))
    w("- **Overhead per report: %.2f ms**, the median over the rounds; half of the rounds lie between %.2f and "
      "%.2f ms; from the two medians: %.2f ms. Goal ≤ 1 ms: %s."
      % (d["overhead_median"], d["overhead_q1"], d["overhead_q3"], d["overhead_of_medians"],
         met(d["overhead_median"] <= 1.0)))
    w("- Median time between two consecutive arrivals: %.2f ms for the plug-in, %.2f ms for the bare loop."
      % (d["gap_plugin"], d["gap_bare"]))
    w("- How far to trust it: the rounds spread from %.2f to %.2f ms per report, far more than the goal's 1 ms; "
      "under Wine one report over TLS takes %.1f ms or so, nearly all of it in `HttpSendRequestW` (connection, "
      "handshake, certificate check), and the shared machine's pace drifts from one round to the next. The "
      "median over paired rounds is the figure; the spread says the goal is below what this setup resolves."
      % (min(d["overheads"]), max(d["overheads"]), d["gap_bare"]))
    w("- What TLS costs here is in both columns alike: the handshake and the certificate check happen inside "
      "`HttpSendRequestW`, on the worker thread for the plug-in, and the same for the bare loop.")
    w("")
    w("### AddStatistic of the HTTPS build")
    w("")
    w("`bench/addstat_cost.nsi` as in \"Installer-thread cost of one AddStatistic\" above, with the HTTPS build and the stalled collector speaking TLS "
      "on port 443 (the worker completes the handshake for the first report, sends it and waits for an "
      "answer that never comes, so every timed call only queues).")
    w("")
    w("| Case (the timed pair taken off) | Median | 99th percentile |")
    w("|---|---|---|")
    w("| **floor, direct**: `BenchNoop::Pop7Ods2` | %s | %s |" % (rr.us(a["direct_median"]), rr.us(a["direct_p99"])))
    w("| `BenchNoop::Pop7Ods2Set`: the direct floor + `SetEvent` | %s | |" % rr.us(a["set_median"]))
    w("| **`Palvex::AddStatistic`, HTTPS build** | %s | %s |" % (rr.us(a["addstat_median"]), rr.us(a["addstat_p99"])))
    w("")
    w("- AddStatistic / floor = **%.2f ×** (goal ≤ 1.25 ×: %s). Nothing of TLS runs on the installer's thread: "
      "AddStatistic only queues; the worker does the handshake." % (ratio, met(ratio <= 1.25)))
    if s["n"]:
        w("- The synchronous way in the same installer (plain HTTP GET through System, 50 ms server): median %s "
          "per report, %.0f × AddStatistic." % (rr.ms(s["median"] / 1e3), s["median"] / a["addstat_median"]))
    w(rr.TLS_END)
    return "\n".join(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--work", required=True)
    p.add_argument("--root", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--seconds", type=int, default=0)
    args = p.parse_args()
    a = rr.addstat_figures(args.work)
    s = rr.sync_figures(args.work)
    d = rr.drain_figures(args.work, "amd64-unicode")
    text = section(args, a, s, d, rr.machine(args.root, args.work))
    doc = open(args.out, encoding="utf-8").read() if os.path.exists(args.out) else ""
    begin, end = doc.find(rr.TLS_BEGIN), doc.find(rr.TLS_END)
    if 0 <= begin < end:
        doc = doc[:begin] + text + doc[end + len(rr.TLS_END):]
    else:
        doc = doc.rstrip("\n") + "\n\n" + text + "\n"
    with open(args.out, "w", encoding="utf-8") as f:
        f.write(doc)
    print(text)


if __name__ == "__main__":
    main()
