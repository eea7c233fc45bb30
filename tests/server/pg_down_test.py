#!/usr/bin/env python3
"""PostgreSQL down under load: 503s, no 200 while it is down, recovery by itself.

  pg_down_test.py [--server BIN] [--down-seconds S]

Runs under tools/with-pg.sh (PALVEX_TEST_STORE, PALVEX_TEST_PG_DIR). Clients send unique
reports on several connections (keep-alive and one per report) throughout:
 1. reports are answered 200;
 2. the cluster is halted at once (tools/pg-cluster.sh halt: an immediate shutdown, as a
    crash would); while it is down the server answers 503 and no more than one 200 per
    connection (a commit already made when the database went away);
 3. the cluster is started again; the same server process answers 200 again within 30 s;
 4. every report answered 200 is stored, once, with its fields; nothing stored that was
    not sent. A report answered 503 may still be stored when the database went away
    after its commit and before the server heard of it: counted, not a failure.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import heavy_harness as sl  # noqa: E402

CLUSTER = os.path.join(sl.ROOT, "tools", "pg-cluster.sh")


def cluster(cmd):
    subprocess.run([CLUSTER, cmd, os.environ["PALVEX_TEST_PG_DIR"]], check=True, timeout=120)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--server")
    p.add_argument("--down-seconds", type=float, default=3.0)
    p.add_argument("--connections", type=int, default=6)
    a = p.parse_args()
    if sl.store_kind() != "postgresql" or not os.environ.get("PALVEX_TEST_PG_DIR"):
        raise SystemExit("pg_down_test.py runs under tools/with-pg.sh")

    binary = sl.server_binary(a.server)
    work = tempfile.mkdtemp(prefix="palvex-pg-down-")
    store = sl.new_store(work, "pg_down")
    checks = []
    server = None
    load = None
    halted = False
    try:
        server = sl.Server(binary, store, os.path.join(work, "server.log"))
        load = sl.Load(lambda: server.ingest, connections=a.connections, pause=0.002).start()
        time.sleep(1.0)
        up_acked = load.acked_count()
        sl.fail(checks, up_acked > 0, "database up: reports answered 200 (%d)" % up_acked)

        cluster("halt")
        halted = True
        halt_acked = load.acked_count()
        time.sleep(a.down_seconds)
        down_acked = load.acked_count() - halt_acked
        down_refused = dict(load.refused)
        sl.fail(checks, down_acked <= a.connections,
                "database down: at most one 200 per connection after the halt (commits already made)",
                "%d answered 200" % down_acked)
        sl.fail(checks, sum(1 for s in down_refused.values() if s == 503) >= 10,
                "database down: the server answers 503", "%d refusals: %s"
                % (len(down_refused), sorted(set(down_refused.values()))))
        sl.fail(checks, set(down_refused.values()) <= {503}, "database down: refusals are 503",
                str(sorted(set(down_refused.values()))))
        status, _ = sl.http_get(server.admin, "/healthz")
        sl.log("healthz while the database is down: %d" % status)

        cluster("resume")
        halted = False
        resumed_at = load.acked_count()
        deadline = time.monotonic() + 30
        while load.acked_count() < resumed_at + 50 and time.monotonic() < deadline:
            time.sleep(0.1)
        sl.fail(checks, load.acked_count() >= resumed_at + 50,
                "database back: 200s again without a restart (50 within 30 s)",
                "%d" % (load.acked_count() - resumed_at))
        sl.fail(checks, server.alive(), "the same server process all along")
        time.sleep(0.5)
        load.stop()

        rows = sl.stored_reports(server.admin)
        game_ids = {load.game_base + n for n in range(a.connections)}
        keys = [sl.report_key(r) for r in rows if r["game_id"] in game_ids]
        stored = set(keys)
        missing = load.acked - stored
        sl.fail(checks, not missing, "every report answered 200 is stored (%d)" % len(load.acked),
                "%d missing, e.g. %s" % (len(missing), sorted(missing)[:5]))
        sl.fail(checks, len(keys) == len(stored), "each report stored once",
                "%d duplicate rows" % (len(keys) - len(stored)))
        extra = stored - (load.acked | load.unanswered | set(load.refused))
        sl.fail(checks, not extra, "nothing stored that was not sent", str(sorted(extra)[:5]))
        sl.log("sent %d: %d answered 200, %d refused (%d of them stored nonetheless), %d unanswered"
               % (len(load.acked) + len(load.refused) + len(load.unanswered), len(load.acked),
                  len(load.refused), len(stored & set(load.refused)), len(load.unanswered)))
        code = server.stop()
        sl.fail(checks, code == 0, "SIGTERM: exit code 0", str(code))
        server = None
    finally:
        if load is not None:
            load.stop()
        if halted:
            cluster("resume")
        if server is not None:
            server.kill()
        sl.drop_store(store)
    sl.conclude(checks, work)


if __name__ == "__main__":
    main()
