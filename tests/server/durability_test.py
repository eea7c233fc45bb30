#!/usr/bin/env python3
"""kill -9 under load: every report a client saw answered 200 is in the store afterwards.

  durability_test.py [--server BIN] [--kills N] [--connections N] [--seed N]

Clients (half keep-alive HTTP/1.1, half one HTTP/1.0 connection per report) send
unique reports without pause; at random moments the server is killed with SIGKILL
and started again on the same store, --kills times. Then the load stops, a last
server reads the store back through /api/reports, and the checks are:
  - every report answered 200 is stored, once, with the fields it was sent with;
  - nothing is stored that was never sent; no report answered otherwise is stored;
  - each restarted server took reports again (acknowledgements grew after each kill).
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
    try:
        server = sl.Server(binary, store, os.path.join(work, "server.log"))
        current["addr"] = server.ingest
        load.start()
        before = 0
        for n in range(a.kills):
            # Let the clients run up a queue, then kill at a random moment.
            time.sleep(rng.uniform(0.4, 1.6))
            acked = load.acked_count()
            current["addr"] = None if rng.random() < 0.5 else current["addr"]
            server.kill()
            sl.fail(checks, acked > before, "kill %d: reports acknowledged since the last start (%d)"
                    % (n + 1, acked - before), "none")
            before = acked
            time.sleep(rng.uniform(0.0, 0.3))
            server = sl.Server(binary, store, os.path.join(work, "server.log"))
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
        sl.check_stored(checks, rows, load, {load.game_base + n for n in range(a.connections)})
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
