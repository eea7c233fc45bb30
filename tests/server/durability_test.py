#!/usr/bin/env python3
"""kill -9 under load: every report a client saw answered 200 is in the store afterwards.

  durability_test.py [--server BIN] [--kills N] [--connections N] [--seed N]
                     [--sync-window SHIM]

Clients (half keep-alive HTTP/1.1, half one HTTP/1.0 connection per report) send
unique reports without pause; at random moments the server is killed with SIGKILL
and started again on the same store, --kills times. Then the load stops, a last
server reads the store back through /api/reports, and the checks are:
  - every report answered 200 is stored, once, with the fields it was sent with;
  - nothing is stored that was never sent; no report answered otherwise is stored;
  - each restarted server took reports again (acknowledgements grew after each kill).
With --sync-window (SQLite), the server runs with SHIM preloaded
(tests/server/sync_delay_shim.c): each sync of the WAL is marked and held 100 ms, and each
kill waits for a sync to begin, so it lands after commits and before the sync that would
make them durable. Then also: reports committed in that window were stored without
having been answered (the kills did land there).
The store comes from PALVEX_TEST_STORE (tests/server/heavy_harness.py): SQLite by default,
a PostgreSQL cluster when it names one.
"""

import argparse
import os
import random
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import heavy_harness as sl  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--server")
    p.add_argument("--kills", type=int, default=5)
    p.add_argument("--connections", type=int, default=8)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--sync-window", metavar="SHIM")
    a = p.parse_args()

    binary = sl.server_binary(a.server)
    seed = a.seed if a.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="palvex-durability-")
    store = sl.new_store(work, "durability")
    sl.log("durability: %s store, %d kills, %d connections, seed %d, files in %s"
           % (sl.store_kind(), a.kills, a.connections, seed, work))
    checks = []
    server = None
    current = {"addr": None}
    load = sl.Load(lambda: current["addr"], connections=a.connections)
    mark = os.path.join(work, "syncs")
    wrapper = ()
    if a.sync_window:
        wrapper = ("env", "LD_PRELOAD=" + os.path.abspath(a.sync_window),
                   "PALVEX_SHIM_SYNC_MARK=" + mark, "PALVEX_SHIM_SYNC_DELAY_MS=100",
                   # a sanitizer build wants its runtime first in the list; the shim
                   # only wraps one call
                   "ASAN_OPTIONS=verify_asan_link_order=0")

    def start():
        return sl.Server(binary, store, os.path.join(work, "server.log"), wrapper=wrapper)

    def syncs_begun():
        return os.path.getsize(mark) if os.path.exists(mark) else 0

    try:
        server = start()
        current["addr"] = server.ingest
        load.start()
        before = 0
        for n in range(a.kills):
            # Let the clients run up a queue, then kill at a random moment.
            time.sleep(rng.uniform(0.4, 1.6))
            if a.sync_window:
                # ... one just after a sync of committed reports began.
                begun = syncs_begun()
                deadline = time.monotonic() + 10
                while syncs_begun() == begun and time.monotonic() < deadline:
                    time.sleep(0.005)
                sl.fail(checks, syncs_begun() > begun, "kill %d: a sync began under load" % (n + 1))
                time.sleep(0.05)
            acked = load.acked_count()
            current["addr"] = None if rng.random() < 0.5 else current["addr"]
            server.kill()
            sl.fail(checks, acked > before, "kill %d: reports acknowledged since the last start (%d)"
                    % (n + 1, acked - before), "none")
            before = acked
            time.sleep(rng.uniform(0.0, 0.3))
            server = start()
            current["addr"] = server.ingest
        time.sleep(1.0)
        load.stop()
        sl.fail(checks, load.acked_count() > before, "the last server took reports (%d)"
                % (load.acked_count() - before), "none")
        # Read back through a server started afresh: only what is in the store counts.
        server.kill()
        server = sl.Server(binary, store, os.path.join(work, "server.log"))
        rows = sl.stored_reports(server.admin)
        sl.log("sent %d reports: %d answered 200, %d otherwise %s, %d unanswered; %d stored"
               % (len(load.acked) + len(load.refused) + len(load.unanswered), len(load.acked),
                  len(load.refused), sorted(set(load.refused.values())), len(load.unanswered),
                  len(rows)))
        sl.fail(checks, len(load.acked) >= 200, "load large enough (%d acknowledged)" % len(load.acked))
        stored = sl.check_stored(checks, rows, load, {load.game_base + n for n in range(a.connections)})
        if a.sync_window:
            window = stored & load.unanswered
            sl.fail(checks, len(window) > 0,
                    "kills landed between commit and sync: %d reports stored, never answered"
                    % len(window), "none")
        code = server.stop()
        sl.fail(checks, code == 0, "SIGTERM: exit code 0", str(code))
        server = None
    finally:
        load.stop()
        if server is not None:
            server.kill()
        sl.drop_store(store)
    sl.conclude(checks, work)


if __name__ == "__main__":
    main()
