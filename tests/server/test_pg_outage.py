"""PostgreSQL down under the server: a cluster of its own (tools/pg-cluster.sh) is
stopped while the server runs. Reports get 503 (never 200), /healthz says so, and once
the cluster is back the server reconnects by itself and stores again."""
import os
import socket
import subprocess
import sys
import tempfile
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
        """tools/pg-cluster.sh halt (the database's server stopped at once) or resume."""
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


if __name__ == "__main__":
    unittest.main()
