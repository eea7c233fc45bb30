#!/usr/bin/env python3
"""Writes bench/RESULTS-server.md from the raw files of bench/server/run.sh."""

import argparse
import datetime
import json
import os
import re
import subprocess

UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0}


def seconds(text):
    m = re.match(r"([0-9.]+)(us|ms|s|m)$", text)
    return float(m.group(1)) * UNITS[m.group(2)] if m else None


def parse_wrk(path):
    text = open(path).read()
    out = {"rps": None, "p50": None, "p99": None, "non2xx": 0, "errors": 0, "requests": None}
    m = re.search(r"Requests/sec:\s+([0-9.]+)", text)
    if m:
        out["rps"] = float(m.group(1))
    for pct, key in (("50", "p50"), ("99", "p99")):
        m = re.search(r"^\s+%s%%\s+(\S+)" % pct, text, re.M)
        if m:
            out[key] = seconds(m.group(1))
    m = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
    if m:
        out["non2xx"] = int(m.group(1))
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", text)
    if m:
        out["errors"] = sum(int(x) for x in m.groups())
    m = re.search(r"(\d+) requests in", text)
    if m:
        out["requests"] = int(m.group(1))
    return out


def parse_metrics(path):
    values = {}
    if not os.path.exists(path):
        return values
    for line in open(path):
        if line.startswith("#") or not line.strip():
            continue
        name, _, value = line.rpartition(" ")
        try:
            values[name.strip()] = float(value)
        except ValueError:
            pass
    return values


def fmt_time(s):
    if s is None:
        return "?"
    return "%.2f ms" % (s * 1e3) if s >= 1e-3 else "%.0f µs" % (s * 1e6)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--raw", required=True)
    p.add_argument("--fsync", required=True)
    p.add_argument("--seconds", type=float, required=True)
    p.add_argument("--stores", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--servers", nargs="+", required=True, help="LABEL=PATH, in the order run")
    p.add_argument("--rounds", type=int, default=1)
    a = p.parse_args()
    stores = a.stores.split()
    servers = [s.split("=", 1) for s in a.servers]
    fs = json.load(open(a.fsync))
    store_names = {"sqlite": "SQLite", "postgresql": "PostgreSQL"}

    def row_name(label, store):
        # One program: "palvex-server, SQLite" as always; several: named by their labels.
        if len(servers) == 1:
            return "palvex-server, %s" % store_names.get(store, store)
        return "palvex-server **%s**, %s" % (label, store_names.get(store, store))
    modes = (("keepalive", "keep-alive (HTTP/1.1, wrk -t4 -c64)"),
             ("close", "one connection per request (`Connection: close`, as WinINet sends; wrk -t4 -c64)"))

    lines = []
    w = lines.append
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    load = open("/proc/loadavg").read().split()[:3]
    w("# palvex-server benchmark")
    w("")
    w("Written by `bench/server/run.sh` (%s; %d s per wrk run; %d cores, load average at the end "
      "%s). wrk sends the exact report request, each with its own operation id "
      "(`bench/server/report.lua`), to Debian's nginx (4 workers, `return 200 \"\"`, access log on) "
      "and to palvex-server in the same run; palvex-server answers `200` only after the report is "
      "committed (SQLite WAL with `synchronous=FULL`; PostgreSQL with `fsync` and "
      "`synchronous_commit` on, a throwaway cluster from `tools/pg-cluster.sh`)."
      % (now, a.seconds, os.cpu_count(), "/".join(load)))
    w("")
    w("**Judge the ratios, not the absolute figures**: the machine is shared with other builds "
      "and test runs, and wrk, nginx, the server and PostgreSQL share its cores.")
    w("")
    w("## Disk sync on this machine")
    w("")
    ceiling = 1.0 / fs["median"] if fs["median"] else float("inf")
    w("`fdatasync` after appending 4 KiB, %d times, in the folder holding the stores: median %s, "
      "p99 %s. One durable commit needs at least one such sync, so a single writer commits at "
      "most **%.0f times per second** on this disk. Group commit multiplies that by the "
      "reports per commit. With commits one after another, a batch holds the requests that "
      "arrived while the previous commit ran: at most about half of the 64 connections (the "
      "other half wait in the commit in progress), which makes the sync ceiling about "
      "**%.0f reports/s** (32 per sync; 64 per sync would be %.0f). The `commits/s` column "
      "below shows how close each run came to the commit ceiling; where it stays well below "
      "it, the disk was not what bounded the run."
      % (fs["n"], fmt_time(fs["median"]), fmt_time(fs["p99"]), ceiling, 32 * ceiling, 64 * ceiling))
    w("")
    # Share of nginx's rate each store must reach, by mode; and no refusal, <= 100 MB.
    goals = {("sqlite", "keepalive"): 0.5, ("sqlite", "close"): 0.75,
             ("postgresql", "keepalive"): 0.25, ("postgresql", "close"): 0.5}
    goal_ok = {(label, store): True for label, _ in servers for store in stores}
    bounds = []
    rates = {}  # (label, store, mode) -> requests/s of each round
    for mode, title in modes:
        nginx = parse_wrk(os.path.join(a.raw, "nginx-%s.wrk" % mode))
        w("## %s" % title[0].upper() + title[1:])
        w("")
        w("| server | requests/s | ratio to nginx | p50 | p99 | non-200 | socket errors | peak RSS | "
          "commits/s (of the sync ceiling) | reports per commit | mean commit time | writer busy |")
        w("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        w("| nginx (fixed 200, access log) | %.0f | 1 | %s | %s | %d | %d | | | | | |"
          % (nginx["rps"] or 0, fmt_time(nginx["p50"]), fmt_time(nginx["p99"]), nginx["non2xx"],
             nginx["errors"]))
        for store, (label, _) in [(st, sv) for st in stores for sv in servers]:
            # Of several rounds, the one with the median rate stands for the program.
            runs = []
            for n in range(1, a.rounds + 1):
                name = "%s-%s-%s-r%d" % (label, store, mode, n)
                runs.append((parse_wrk(os.path.join(a.raw, name + ".wrk")), name))
            rates[(label, store, mode)] = [run["rps"] or 0.0 for run, _ in runs]
            runs.sort(key=lambda run: run[0]["rps"] or 0.0)
            r, name = runs[(len(runs) - 1) // 2]
            before = parse_metrics(os.path.join(a.raw, name + ".metrics-before"))
            after = parse_metrics(os.path.join(a.raw, name + ".metrics"))

            def delta(key):
                return after.get(key, 0.0) - before.get(key, 0.0)
            commits = delta("palvex_commit_batches_total")
            accepted = delta("palvex_reports_accepted_total")
            lat_sum = delta("palvex_commit_latency_seconds_sum")
            lat_n = delta("palvex_commit_latency_seconds_count")
            mem = {}
            mem_path = os.path.join(a.raw, name + ".mem")
            if os.path.exists(mem_path):
                for line in open(mem_path):
                    k, v = line.split(":")
                    mem[k] = int(v.split()[0]) / 1024.0
            ratio = (r["rps"] / nginx["rps"]) if r["rps"] and nginx["rps"] else 0.0
            rss = mem.get("VmHWM")
            if store == "sqlite" and lat_n:
                bounds.append((label, mode, r["rps"] or 0, nginx["rps"] or 0, lat_sum / lat_n,
                               accepted / commits if commits else 0, lat_sum / a.seconds))
            goal_ok[(label, store)] = (goal_ok[(label, store)] and ratio >= goals.get((store, mode), 0)
                                       and rss is not None and rss <= 100 and r["non2xx"] == 0)
            w("| %s | %.0f | **%.2f×** | %s | %s | %d | %d | %s | %.0f (%.0f%%) | %s | %s | %s |"
              % (row_name(label, store), r["rps"] or 0, ratio, fmt_time(r["p50"]), fmt_time(r["p99"]),
                 r["non2xx"], r["errors"], ("%.1f MB" % rss) if rss is not None else "?",
                 commits / a.seconds, 100.0 * commits / a.seconds / ceiling,
                 ("%.1f" % (accepted / commits)) if commits else "?",
                 fmt_time(lat_sum / lat_n) if lat_n else "?",
                 ("%.0f%%" % (100.0 * lat_sum / a.seconds)) if lat_n else "?"))
        w("")
    w("Peak RSS is the server's `VmHWM` at the end of its run (the server is started afresh "
      "for each row). Commits, reports per commit and commit time come from the server's "
      "`/metrics` (`palvex_commit_batches_total`, `palvex_reports_accepted_total`, "
      "`palvex_commit_latency_seconds`) over the measured run; *writer busy* is the time spent "
      "in commits over the run's length: near 100 % the one writer, not the disk, bounds the "
      "rate (with 64 connections and one commit in progress, a batch rarely holds more than "
      "about half of them). Requests/s and latency from wrk. "
      "Socket errors with `Connection: close` are wrk's own count of connections closed by the "
      "peer after the answer, the same for nginx.")
    w("")
    if len(servers) > 1:
        first = servers[0][0]
        w("## Side by side")
        w("")
        w("Median requests/s of each program over %d round(s), its ratio to **%s**'s median, "
          "and every round's rate (same nginx, same load generator, the programs' order "
          "reversed every other round). Two runs of one program differ by up to ~20 %% on "
          "this machine when it is loaded: a ratio is only a difference where the rounds "
          "do not overlap." % (a.rounds, first))
        w("")
        w("| store | mode | %s |" % " | ".join(label for label, _ in servers))
        w("|---|---|%s" % ("---:|" * len(servers)))

        def median(values):
            values = sorted(values)
            return values[(len(values) - 1) // 2] if values else 0.0
        for store in stores:
            for mode, _ in modes:
                base = median(rates.get((first, store, mode), []))
                cells = []
                for label, _ in servers:
                    mine = rates.get((label, store, mode), [])
                    cells.append("%.0f (%.2f×) [%s]" % (median(mine), median(mine) / base if base else 0.0,
                                                         ", ".join("%.0f" % v for v in mine)))
                w("| %s | %s | %s |" % (store_names.get(store, store),
                                        "keep-alive" if mode == "keepalive" else "one connection per request",
                                        " | ".join(cells)))
        w("")
        w("Programs: %s." % "; ".join("**%s** `%s`" % (label, path) for label, path in servers))
        w("")
    verdict = "; ".join("%s%s: %s" % ("%s, " % label if len(servers) > 1 else "", store_names.get(store, store),
                                        "met" if ok else "NOT met")
                        for (label, store), ok in goal_ok.items())
    w("Goals: SQLite ≥ %.2f× nginx keep-alive and ≥ %.2f× with one connection per request, "
      "PostgreSQL ≥ %.2f× and ≥ %.2f×; no refusal, ≤ 100 MB under load: **%s** in this run. "
      "PostgreSQL's commits go through the cluster's own WAL sync on the same disk."
      % (goals[("sqlite", "keepalive")], goals[("sqlite", "close")], goals[("postgresql", "keepalive")],
         goals[("postgresql", "close")], verdict))
    w("")
    w("## What bounds SQLite")
    w("")
    for label, mode, rps, nginx_rps, commit_s, per_commit, busy in bounds:
        w("- %s%s: the writer was busy %.0f%% of the run; one commit of %.1f reports took %s on "
          "average, so one writer with at most 32 reports per commit stores at most "
          "**%.0f reports/s** (%.2f× this run's nginx); the goal needed %.0f."
          % ("%s, " % label if len(servers) > 1 else "",
             ("keep-alive" if mode == "keepalive" else "one connection per request")
             if len(servers) > 1 else ("Keep-alive" if mode == "keepalive" else "One connection per request"),
             100 * busy,
             per_commit, fmt_time(commit_s), 32 / commit_s, 32 / commit_s / nginx_rps if nginx_rps else 0,
             goals[("sqlite", mode)] * nginx_rps))
    w("")
    w("The single writer's commit is the limit. For the release before the aggregates "
      "(d239e48 and earlier) it is not the HTTP side nor SQLite's CPU work; profiled "
      "under this load (`perf record`, `strace -T` on the writer thread, timers around each "
      "step): SQLite's own code (parsing, b-tree inserts) is about 50 µs of a commit of ~25 "
      "reports (about 12%, cut by preparing BEGIN/COMMIT and storing 32 reports per INSERT); "
      "the rest is the commit's system calls in sequence: the WAL `fdatasync` (200 µs idle, "
      "300-450 µs with the machine loaded), about 8 WAL frames of 4 KiB per commit (page 1, "
      "the table leaf, leaves of both indexes, now and then a new page and its parent) written "
      "with 16 `pwrite`s, 6 `fcntl` lock calls, the `stat` that checks the file is still ours. "
      "WAL checkpoints (every 1000 pages, about every 125 commits, 1.6 ms each) cost about "
      "12 µs per commit on average, 3%: moving them off the commit path would not change the "
      "rate. Raising the writer thread's priority changed nothing measurable; neither did "
      "answering a batch with one wake-up per ingest thread.")
    w("")
    w("With the aggregates a commit also upserts its batch's rows of `agg_counts` and "
      "`agg_errors` (minute, hour and day; per game and for all games): about 2 more WAL "
      "frames and 50 µs more of SQLite's work per commit, measured with timers around each "
      "step (of a commit of ~30 reports: 120 µs inserting the reports, 50 µs the upserts, "
      "490 µs the COMMIT with its WAL writes and sync). The machine sketches are built "
      "after the fact, once a minute is over: an upkeep thread reads each report once more, "
      "and the writer writes the step's sketches between batches.")
    w("")
    w("With `synchronous=FULL` SQLite syncs the WAL inside the commit, holding its one "
      "write lock, so the next batch cannot be written while the sync runs and each client "
      "waits about two commits. The sync outside the write lock (`synchronous=NORMAL` and "
      "the server's own `fdatasync`s of the WAL before answering, commits 48cdb8a and "
      "037d81d) was built and measured slower: its writer committed many small batches, "
      "each rewriting the same aggregate and index pages, and it was reverted (594fefd, "
      "d792351; the run is in this file's history at 3d9d2a8).")
    w("")
    w("Tried once more (a scratch build, not landed): "
      "`synchronous=NORMAL`, one sync at a time beside the commits, and the writer waiting "
      "for the syncer to take each batch before it commits the next, so that a batch holds "
      "what arrived during one sync. The batches stayed large (22.8 reports, against 28.1 "
      "syncing inside the commit), yet with 64 connections it ingested less keep-alive "
      "(34.6k against 50.9k requests/s in one run; rounds of 36.4k and 39.1k against 48.8k "
      "and 41.6k in another) and the same with one connection per request (22.7k against "
      "22.0k; 22.8k and 20.7k against 22.2k and 21.1k); 8 cores, load 5-7. Its commit "
      "alone took 274 µs (168 µs with SQLite not "
      "syncing at all) and its sync 429 µs. Why a commit is slower beside a running sync I "
      "could not establish (this disk does not ask for stable pages, so a write does not wait "
      "for a page under write-back). With a fixed number of clients each request waits for "
      "three steps (the batch before, its commit, its sync) instead of two. With "
      "256 connections both ingested about the same (87.9k and 78.8k against 87.2k and "
      "92.7k requests/s, about half of nginx): the single writer syncing inside its commit "
      "has the capacity; 64 clients, each waiting for its answer, do not give it enough "
      "reports per sync.")
    w("")
    w("The ceiling without any sync: the same program with SQLite not syncing at all "
      "(`synchronous=OFF`, a scratch build, not durable) reached 0.44× nginx keep-alive and "
      "0.54× with one connection per request in one run, below both goals. With one "
      "connection per request its accepting thread ran at 100 % of a core while serving an "
      "eighth of the connections; a scratch build whose accepting thread served none (one "
      "serving thread per core besides it) was no faster on the same not-syncing store "
      "(0.93× keep-alive and 0.93× with one connection per request, 3 rounds each), and was "
      "not kept.")
    w("")
    w("Each step of a request's way, measured beside nginx (scratch builds with every ingest thread accepting, whose "
      "store could be short-cut; wrk as above, 8 s a run, nginx measured in the same round; "
      "8 cores, load 2-7): answered at once without the store, the program reached 0.96× "
      "nginx keep-alive and 0.79× with one connection per request; queued through the "
      "writer and answered without a commit, 0.58× and 0.61×; committed without a sync, "
      "0.53× and 0.60×; committed and synced, 0.28× and 0.52×. With 64 clients each waiting "
      "for its answer, a request's time is what it waits for: nginx's is about 340 µs "
      "keep-alive, so 0.5× leaves 680 µs, of which the program's HTTP side takes about 350 "
      "and one `fdatasync` under this load 240-310 µs (this file's median), before the "
      "commit's own work and the wait for the commit in progress. A sync outside the write "
      "lock (its own thread, `synchronous=NORMAL`) was tried once more with the hand-offs "
      "of today: 0.13-0.18× keep-alive and 0.42-0.43× with one connection per request "
      "against 0.25-0.41× and 0.49-0.56× for the sync inside the commit, in the same rounds. "
      "Syncs do not overlap on this disk: 1, 2, 4, 8 and 16 threads each syncing a file of "
      "its own made 6.6k, 6.3k, 7.4k, 6.4k and 8.5k syncs a second together; writing "
      "through `O_DSYNC` or `O_DIRECT|O_DSYNC` took as long as a write and an `fdatasync` "
      "(190-226 µs against 213-220 µs a 40 KiB write).")
    w("")
    w("With one connection per request, the server's CPU per request was 91.5 µs answered "
      "without the store, 107 µs queued through the writer and 116 µs committed (all its "
      "threads, `/proc`, one run of 6 s each), with the machine 4-11 % idle: that mode is "
      "bound by CPU. Until 3df1791 one thread accepted every connection and handed it to "
      "another: it ran at 95 % of a core (26 µs a request against 10 µs for each of the "
      "others). Every ingest thread now accepts from the one listening socket: answered "
      "without the store, 0.75-0.85× nginx against 0.60-0.64× in the same rounds. Every "
      "thread is woken for each new connection and all but one find none, at about a tenth "
      "of the server's samples in the listening socket's lock; one listening socket per "
      "thread (`SO_REUSEPORT`, a scratch build) avoids that (0.90-0.99× without the store, "
      "against 0.78-0.88×), but it lets a second server started on the same port share "
      "the connections instead of failing, and with the store the two were the same "
      "(0.59-0.67× against 0.58-0.65×): not kept.")
    w("")
    w("Where a commit's time goes in the program of d4db1db (timers around each step in a "
      "scratch build, one run "
      "of 10 s per mode, fresh store): keep-alive, 28 reports a commit: BEGIN 9 µs, the "
      "largest id 3 µs, the reports' INSERT 66-68 µs, the aggregates' upserts 37 µs (12 "
      "count rows and 13 error-code rows), COMMIT with its WAL writes, sync and now and then "
      "a checkpoint 413-422 µs; one connection per request, 15 reports a commit: 13, 5, 68, "
      "45 and 383 µs. Bytes written per commit (the process's `wchar` over an 8 s run: WAL, "
      "checkpoints and the answers): 42 KiB against the release's 33 KiB. The aggregates' "
      "cost is mostly in the COMMIT: their pages, written and synced with every batch.")
    w("")
    w("With 256 connections instead of 64 (by hand: wrk -t4 -c256, 8 s, fresh stores, the "
      "release and the program of d4db1db alternating, 3 rounds; load 6-9): the release 88.9k, "
      "115.2k, 110.7k requests/s keep-alive and 34.6k, 39.1k, 36.8k with one connection per "
      "request; the program of d4db1db 91.4k, 91.6k, 91.5k and 35.4k, 31.4k, 30.7k "
      "(medians 0.83× and "
      "0.86×). More clients waiting make larger batches, and the writer stores more: its "
      "capacity is not what 64 clients show.")
    w("")
    w("On a store that already holds 1M reports of 90 days (the summary benchmark's, "
      "`bench/summary`, upgraded once; by hand, 3 rounds of 8 s, each on a fresh copy, the "
      "release on the same reports in its own schema): the release 61.9k, 52.9k, 53.3k "
      "requests/s keep-alive and 27.9k, 27.4k, 27.0k with one connection per request; the "
      "program of d4db1db 42.5k, 44.1k, 37.2k and 22.2k, 22.5k, 22.2k (medians 0.80× and "
      "0.81×). There its commit writes 67-70 KiB against the release's 38-40 KiB keep-alive, "
      "and 54-58 against 27-29 KiB with one connection per request: once the aggregate tables "
      "are large, the current minute's, hour's and day's rows of each table sit on pages of "
      "their own, each written and synced with every batch. A scratch build that upserts the "
      "minute rows only (wrong answers; it measures what the hour and day rows cost) wrote 50 "
      "KiB a commit and stored 37.8k, 44.1k, 40.1k and 23.4k, 22.4k, 25.7k, against 45.9k, "
      "29.8k, 31.7k and 23.8k, 20.0k, 21.3k for d4db1db in rounds of their own, alternating "
      "with it (medians 1.26× and 1.10×; the first keep-alive round the other way round). "
      "Since then (schema version 4) a commit adds to *pending* rows of its minute only, "
      "kept together at the end of each table's key range, and upkeep adds them to the "
      "minute, hour and day rows once the next minute is over (`server/README.md`, "
      "Aggregates). On the same store, by hand, alternating with d4db1db, 3 rounds: 46-48 KiB "
      "a commit keep-alive against 66-70, and 36-40 against 54-56 with one connection per "
      "request; 32.4k, 42.3k, 47.7k against 29.6k, 30.1k, 33.7k requests/s keep-alive and "
      "22.7k, 19.1k, 22.4k against 24.1k, 20.8k, 21.4k with one connection per request "
      "(medians 1.40× and 1.05×; the machine was slow in that run). On a fresh store, where "
      "the aggregate tables are a few pages, both write about 40 KiB a commit and ingest the "
      "same (5 alternating rounds keep-alive: medians 41.7k and 44.2k, rounds overlapping).")
    w("")
    w("What was left of the gap on a fresh store (by hand, 2026-12-16, 8 cores, load 2-8) "
      "was one more disk write per commit. The disk's own counters (`/sys/block/vda/stat`, "
      "4 s of keep-alive load) showed 3.2 writes a commit for the program of 467fe63 against "
      "the release's 2.3, and `perf` showed `ext4_write_inode` inside the WAL's `fdatasync` "
      "(10 % of the writer's samples against 4 %). Since 2ddf8b2 the writer checks after "
      "every commit that the database, its WAL and its `-shm` are still the files it "
      "opened, with `stat`; the release looked at the database file only. On this kernel "
      "(Linux 6.18, ext4), a `stat` that reads a file's times makes the next write to it "
      "stamp a new fine-grained ctime, and `fdatasync` then writes the inode as well as the "
      "data. A probe of 8 KiB writes each followed by `fdatasync` (2,000 of them): 2.05 "
      "disk writes per sync and 174-188 µs alone, 3.00 writes and 227-292 µs with a `stat` "
      "of the file after each, 2.06 writes with `statx` asking for the inode number only. "
      "The writer now checks the files with `statx` for device and inode alone (fe013ac): "
      "2.3 writes a commit again. A writer's page cache of 32 MiB (since 4d81d46) also cost "
      "a fresh store's first minutes a `malloc` and a page fault for every page it grew "
      "by (5 % and 5 % of the writer's samples); it is 32 MiB only while an upgrade runs "
      "now (dc91b8d). Timers around each step of a commit (scratch builds of the release and "
      "of this program with both changes, keep-alive, fresh stores, two alternating runs of "
      "8 s, load 3-4): the release 465 and 486 µs a commit of about 28 reports (the file "
      "check 9, BEGIN 12, the reports' INSERT 63-65, COMMIT 380-398 µs); this program 495 "
      "and 497 µs (BEGIN 13, the largest id 6, INSERT 63-64, the aggregates' upserts 24-25, "
      "COMMIT 369-373, the files' check 12 µs), 51.7k and 51.7k requests/s against 50.6k and "
      "54.8k. What is left is the aggregates' own work.")
    w("")
    w("Rounds one after another differ by up to a fifth on this machine, more than what "
      "is left between the two programs. Loaded at the same time, the two programs see "
      "the same machine, and their ratio holds still (by hand, 2026-12-16, 8 cores, load "
      "6-10): each on a fresh SQLite store of its own, each under its own wrk (-t2 -c64, "
      "10 s, the same report script), both started together, their ports swapped every "
      "other round, four rounds per pair. Keep-alive, this program (2c3b9ac) stored 0.95× "
      "the release (0.954, 0.938, 0.947, 0.951; acffcaa, the same code, in six rounds one "
      "after another on kept stores, across a minute's end: 0.935-0.966), and 0.96× with one connection per request (0.979, "
      "0.946, 0.934, 0.966). Before this stop's changes (db27aee) keep-alive was 0.94× "
      "(0.934-0.951). A scratch build that skips the aggregates' upserts (wrong answers; "
      "it measures what they cost) stored 1.00× (1.000, 1.001, 0.992, 0.992): everything "
      "else, the HTTP side, the file checks, the upkeep thread, ingests as fast as the "
      "release, and the upserts cost about 5 %. Their CPU, not their pages: upserting "
      "into in-memory temporary tables instead (a scratch build; nothing of them reaches "
      "the WAL) stored 0.94× (0.913, 0.945, 0.944, 0.956). A statement of four pending "
      "rows takes about 7 µs of SQLite's work alone (a probe on SQLite only, quiet; "
      "an `UPDATE` by key per row instead took 8 µs), two or three of them a commit, on "
      "the one writer whose commits are the path every report waits on. Not helping, "
      "in the same pairs: a WAL of 10,000 pages before each checkpoint instead of 1,000 "
      "(0.92-0.95×); SQLite's allocation counters switched off (0.92-0.97×). What this "
      "stop took off the writer around the upserts (b966e09, 2c3b9ac): each statement "
      "text made once per number of rows, so that a commit only binds values (making "
      "them had been 7 % of the writer's CPU, `malloc_consolidate` included); the "
      "batch's ids from `sqlite3_last_insert_rowid` instead of a query of the largest "
      "id; the three files looked up only when an inotify watch on the store's folder saw "
      "a name created, removed or renamed (their lookups had been 4 % of the writer's "
      "samples); statement texts hashed on their length and ends rather than every byte.")
    w("")
    w("Then the WAL writes themselves (1d3ef78). SQLite writes each WAL frame as two "
      "`pwrite`s, its 24-byte header and then the page: about twenty a commit, a fifth of "
      "the writer's samples (`perf` with call stacks, one connection per request). The "
      "writer now opens its store through a VFS of its own that gathers a commit's frames "
      "and writes them in one call when SQLite syncs the WAL (`server/README.md`, the "
      "storage section: the order of writes, syncs and the WAL index is unchanged). "
      "`strace -c` of the writer over 3 s of keep-alive load: 19.9 `pwrite`s and 29.8 "
      "system calls a commit before, 1.9 and 11.8 after. Loaded at the same time as the "
      "release (as above, four rounds per mode): 1.00× keep-alive (0.994, 1.012, 1.004, "
      "1.010) and 0.99× with one connection per request (0.982, 0.993, 0.988, 1.003); "
      "against acffcaa keep-alive, 1.08× and 1.02× in two rounds. With it the program "
      "ingests as much as the release while keeping its aggregates at every commit.")
    w("")
    w("A stall once a minute, on a store that has taken a few million reports (found in "
      "this stop's runs, whose store is kept from round to round; mended in cab2019): the "
      "writer's half of each minute's sketch step looked for the reports committed since "
      "the step was read through the receive-time index, walking every report of the step's "
      "minutes, and held the writer, and every report waiting for it, for 170-270 ms. "
      "Timed in a scratch build on a copy of a 2.2M-report store, keep-alive: 266 ms before, "
      "14.5 ms after. On that copy, one run of 20 s each, the release a1d377d stored 48.9k "
      "requests/s with a p99 of 198 ms, cab2019 61.8k with a p99 of 7.5 ms. What is left "
      "of the tail there: about one commit in 40,000 takes over 100 ms, a WAL checkpoint "
      "inside the commit (none in one run of a scratch build with checkpoints switched off).")
    w("")
    w("## What bounds PostgreSQL")
    w("")
    w("Its one writer connection is busy nearly all the run, and a batch's statement is a "
      "small part of a commit: with `auto_explain` on a throwaway cluster (by hand, keep-alive, "
      "31 reports a batch) a sampled statement ran in 0.28 ms (the reports' insert 0.12 ms, 12 "
      "count rows 0.13 ms, 6 error-code rows 0.05 ms) of the 1.05-1.4 ms commits of these "
      "runs; the rest is the WAL flush, the round trip and the machine's load. Several writers "
      "would not help as the aggregates are kept now: two servers on one database, 32 clients "
      "each, stored 23.0k and 21.1k requests/s in two rounds, against 28.0k and 28.1k for one "
      "server with the same 64 clients (by hand, the program of d4db1db). Every batch upserts "
      "the same aggregate rows of the current minute, hour and day, so a second writer waits "
      "for the first's commit, its WAL flush included.")
    w("")
    w("Several writers, once they no longer share rows, did not help either. Built and "
      "measured (e5d5249, 4b4100e; reverted in 682d18a): *commit lanes*, one to seven "
      "connections committing beside the writer, each taking whatever was queued when it "
      "was free and counting its reports in pending rows of its own, so that no two shared "
      "a row lock. In one run (by hand, `bench/server/run.sh`, PostgreSQL only, 2 rounds, "
      "8 cores, load 7-10) one, two, four and eight connections stored 26.6k, 23.3k, 25.3k "
      "and 23.3k requests/s keep-alive and 18.2k, 17.8k, 16.0k and 12.8k with one "
      "connection per request: the 64 clients' reports were spread over more and smaller "
      "commits (31, 18, 10 and 5 reports a commit keep-alive) that took as long as before "
      "(1.1-1.5 ms), so the database took no more reports per second, and the four-lane "
      "build had a p99 of 192 ms. The machine was not out of CPU (38 % idle with four lanes, "
      "each database backend at about 40 % of a core, in a probe run of its own). A commit "
      "of 31 reports (one connection) and one of 5 (four connections) took about the same "
      "time: on this disk a commit's time is its WAL "
      "flush and the database's fixed work per transaction, which more connections "
      "multiply rather than share.")
    w("")
    w("What PostgreSQL's commits cost on this machine (by hand, pgbench on a throwaway "
      "cluster like the benchmark's, 8 s each, one-row INSERTs, each its own transaction; "
      "load 6-7 from another benchmark): one connection 3.37k commits/s at 0.30 ms each; "
      "two 3.30k/s (0.61 ms each: no flush was shared); four 5.16k/s; eight 8.68k/s. "
      "PostgreSQL merges the WAL flushes of waiting commits only once several wait at a "
      "time, and a batch's commit (1.0-1.4 ms) takes as long as three to five such bare commits.")
    w("")
    w("## The ceiling of a durable store on this machine")
    w("")
    w("How far can any store go here, whatever it does to keep a report? Scratch builds of "
      "a1d377d (not landed: they answer `200` for reports that no store can read back) keep "
      "everything of the program but the commit, and were measured by this script beside "
      "nginx and the program, 3 rounds each, the order reversed every other round (8 cores; "
      "2026-12-16, 10:19-10:23 and 10:29-10:34 UTC, load at the end 10.4 and 9.9). The "
      "medians, as ratios to nginx's median in the same run; two figures are the two runs:")
    w("")
    w("| the writer's commit | keep-alive | one connection per request |")
    w("|---|---:|---:|")
    w("| none: answered at once, without the writer (not durable) | 1.28× | 0.79× |")
    w("| one `pwrite` of the batch (about 60 bytes a report) to a file written in place, "
      "then one `fdatasync` | 0.47×, 0.50× | 0.56×, 0.56× |")
    w("| the same, the `fdatasync`s on a thread of their own, back to back, each answering "
      "what was written before it began | 0.44× | 0.53× |")
    w("| the same as the second row, with two writers, each with a file of its own | 0.45× | 0.52× |")
    w("| the same, with four | 0.41× | 0.50× |")
    w("| the program of a1d377d (SQLite, `synchronous=FULL`) | 0.32×, 0.41× | 0.52×, 0.51× |")
    w("")
    w("A commit that is one small write and one sync, with no SQLite at all, reached 0.47-0.50× "
      "nginx keep-alive and 0.56× with one connection per request: at SQLite's keep-alive goal "
      "(0.5×) and well below its goal with one connection per request (0.75×), before any of "
      "the store's own work. Its sync took 270-280 µs under this load (the 4 KiB probe above: "
      "198-217 µs in those runs), and with 64 clients each waiting for its answer a request's "
      "time is what it waits for: the sync in progress, its own sync and the hand-offs around "
      "them. A sync on a thread of its own adds a hand-off and gains nothing when the commit "
      "itself is short. More files, each with its writer, split the same clients over more and "
      "smaller syncs, which this disk runs one after another (360 and 528 µs each with two and "
      "four writers). With one connection per request the machine is out of CPU: the program "
      "without any store reached 0.79×, so a durable store at 0.75× would have to cost almost "
      "nothing beside it. Two ways of shortening the hand-offs made no difference, both "
      "servers loaded at once (scratch builds, 4 rounds keep-alive each): the writer handing "
      "the answers to the ingest threads itself (earlier, see `GroupCommitter::Finish`), and "
      "each ingest thread woken once per batch after all its answers were queued (0.96-1.03×).")
    w("")
    w("PostgreSQL, measured the same way (10:35-10:37 UTC, 2 rounds, load 5.7 at the end): a "
      "scratch build whose writer commits only the first report of each batch, so that each "
      "commit is PostgreSQL's fixed work per transaction, reached 0.22× keep-alive and 0.43× "
      "with one connection per request, against 0.15× and 0.30× for the program: below both "
      "of PostgreSQL's goals (0.25× and 0.5×). More connections did not raise that floor "
      "(*commit lanes*, above).")
    w("")
    w("Reproduce: `bench/server/run.sh` (needs `tools/setup-server.sh`; builds a Release "
      "palvex-server in build/server-bench; ports 18480-18482; about 2 minutes), or "
      "`bench/server/run.sh --server old=PATH --server new=PATH` for two programs side by side.")
    try:
        commit = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "rev-parse",
                                 "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    except OSError:
        commit = ""
    if commit:
        w("Measured on commit %s." % commit)
    with open(a.out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
