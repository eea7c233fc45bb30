"""PostgreSQL down under the server: a cluster of its own (tools/pg-cluster.sh) is
stopped while the server runs. Reports get 503 (never 200), /healthz says so, and once
the cluster is back the server reconnects by itself and stores again. Health says so
without traffic too (the database halted, or frozen and answering nothing), and read
connections kept from before a restart answer nothing from a dead connection."""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import Server, exchange, get, report_target, wait_until  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PG_CLUSTER = os.path.join(ROOT, "tools", "pg-cluster.sh")


class PgOutage(unittest.TestCase):
    def setUp(self):
        # Directly under /tmp: the cluster's owner must be able to reach it.
        self.dir = tempfile.mkdtemp(prefix="palvex-pg-outage-")
        os.rmdir(self.dir)
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        self.port = s.getsockname()[1]
        s.close()
        self.uri = subprocess.run([PG_CLUSTER, "start", self.dir, str(self.port)], check=True,
                                  capture_output=True, text=True).stdout.strip()

    def tearDown(self):
        subprocess.run([PG_CLUSTER, "stop", self.dir], capture_output=True)

    def cluster(self, action):
        """tools/pg-cluster.sh halt (the database's server stopped at once), resume,
        restart (a fast shutdown and a start), freeze (its processes stopped by SIGSTOP)
        or thaw."""
        subprocess.run([PG_CLUSTER, action, self.dir], check=True, capture_output=True, timeout=120)

    def send(self, server, oper_id):
        return exchange(server, get(report_target(oper_id=oper_id), headers=["Connection: close"]))[0]

    def test_database_down_then_back(self):
        with Server(store=self.uri) as server:
            self.assertEqual(self.send(server, 1), 200)
            self.cluster("halt")
            self.assertEqual([self.send(server, 100 + i) for i in range(5)], [503] * 5)
            self.assertFalse(server.healthy())
            self.cluster("resume")
            self.assertTrue(wait_until(server.healthy, timeout=15), server.log())
            self.assertEqual(self.send(server, 2), 200)
            self.assertEqual([r["oper_id"] for r in server.reports()], [1, 2])
            self.assertEqual(server.refused("store_unavailable"), 5)
            self.assertEqual(server.stop(), 0, server.log())

    def test_database_down_without_traffic(self):
        """No report sent: the writer's probe alone turns health red, and green again. The
        database halted (its connections closed) or frozen (SIGSTOP: connections open,
        bytes taken, nothing answered; only the probe's own deadline notices, and it is
        shorter than --store-timeout, 5 s here)."""
        # (stop, start again, seconds within which health turns red)
        cases = [
            # Red within 2 s of the halt; the bound here leaves room for a loaded machine.
            ("halt", "resume", 10),
            # Red within 2 s as well: a probe due within a second, answered or failed
            # within another. A probe under --store-timeout would take 5 s or more.
            ("freeze", "thaw", 2.5),
        ]
        for stop, start, red_within in cases:
            with self.subTest(stop=stop), Server(store=self.uri) as server:
                stopped = False
                try:
                    self.assertTrue(server.healthy())
                    self.cluster(stop)
                    stopped = True
                    self.assertTrue(wait_until(lambda: not server.healthy(), timeout=red_within, step=0.02),
                                    server.log())
                    self.assertEqual(server.metrics()["palvex_store_up"], 0)
                finally:
                    if stopped:  # a frozen cluster, left so, would not stop at tearDown
                        self.cluster(start)
                self.assertTrue(wait_until(server.healthy, timeout=15), server.log())
                self.assertEqual(server.stop(), 0, server.log())
                self.assertEqual(server.log().count("store check failed"), 1, server.log())

    def test_restart_with_kept_read_connections(self):
        """Summaries read at once on several connections leave the server keeping some for
        later requests. The database restarted, each of those is dead: the summaries after
        it are read on new connections, none answered 503."""
        def summaries(n):
            statuses = [None] * n

            def one(i):
                statuses[i] = server.admin_get("/api/summary")[0]
            threads = [threading.Thread(target=one, args=(i,)) for i in range(n)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            return statuses

        with Server(store=self.uri) as server:
            self.assertEqual(self.send(server, 1), 200)
            for _ in range(5):
                self.assertEqual(summaries(8), [200] * 8)
            self.cluster("restart")
            # One by one, then at once: each takes whatever connection is kept.
            self.assertEqual([server.admin_get("/api/summary")[0] for _ in range(6)], [200] * 6, server.log())
            self.assertEqual(summaries(8), [200] * 8, server.log())
            # The writer's own connection died with the restart too: a report sent before
            # its probe noticed (health still green from before) costs that batch a 503.
            # The probe comes within a second or two without traffic; then a reconnect.
            self.assertTrue(wait_until(lambda: "store check failed" in server.log(), timeout=15), server.log())
            self.assertTrue(wait_until(server.healthy, timeout=15), server.log())
            self.assertEqual(self.send(server, 2), 200, server.log())
            self.assertEqual(server.stop(), 0, server.log())


if __name__ == "__main__":
    unittest.main()
