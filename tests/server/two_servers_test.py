#!/usr/bin/env python3
"""Two palvex-server processes on one PostgreSQL database lose nothing.

  two_servers_test.py [--server BIN] [--seconds S] [--connections N]

Both servers share the store named by PALVEX_TEST_STORE (a new database on that
cluster); clients send unique reports to both at once for --seconds. Then both stop
(SIGTERM) and each is checked from the other's view: a server started afresh on the
store returns every report either one answered 200, once, and the stored count equals
the acknowledged count (nothing went unanswered here). Both servers' /api/summary totals
agree with it.
"""

import argparse
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import heavy_harness as sl  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--server")
    p.add_argument("--seconds", type=float, default=4.0)
    p.add_argument("--connections", type=int, default=6)
    a = p.parse_args()
    if sl.store_kind() != "postgresql":
        raise SystemExit("two_servers_test.py needs PALVEX_TEST_STORE=postgresql://... "
                         "(tools/with-pg.sh sets it)")

    binary = sl.server_binary(a.server)
    work = tempfile.mkdtemp(prefix="palvex-two-servers-")
    store = sl.new_store(work, "two_servers")
    checks = []
    servers = []
    loads = []
    try:
        servers = [sl.Server(binary, store, os.path.join(work, "server%d.log" % n)) for n in (1, 2)]
        loads = [sl.Load(lambda s=s: s.ingest, connections=a.connections, game_base=base).start()
                 for s, base in zip(servers, (8000, 9000))]
        time.sleep(a.seconds)
        for load in loads:
            load.stop()
        totals = []
        for s in servers:
            status, body = sl.http_get(s.admin, "/api/summary")
            totals.append(json.loads(body)["total"] if status == 200 else None)
        codes = [s.stop() for s in servers]
        sl.fail(checks, codes == [0, 0], "both servers exit 0 on SIGTERM", str(codes))
        servers = [sl.Server(binary, store, os.path.join(work, "reader.log"))]
        rows = sl.stored_reports(servers[0].admin)
        acked = sum(len(load.acked) for load in loads)
        sl.log("acknowledged %d + %d; unanswered %d; refused %d; stored %d"
               % (len(loads[0].acked), len(loads[1].acked),
                  sum(len(load.unanswered) for load in loads),
                  sum(len(load.refused) for load in loads), len(rows)))
        sl.fail(checks, all(len(load.acked) >= 100 for load in loads),
                "both servers took reports (at least 100 each)")
        for n, load in enumerate(loads, 1):
            sl.check_stored(checks, rows, load,
                            {load.game_base + k for k in range(a.connections)},
                            "server %d: " % n)
        sl.fail(checks, len(rows) == acked, "stored count equals acknowledged count (%d)" % acked,
                "%d stored" % len(rows))
        sl.fail(checks, totals == [acked, acked], "both servers' /api/summary total is %d" % acked,
                str(totals))
    finally:
        for load in loads:
            load.stop()
        for s in servers:
            s.kill()
        sl.drop_store(store)
    sl.conclude(checks, work)


if __name__ == "__main__":
    main()
