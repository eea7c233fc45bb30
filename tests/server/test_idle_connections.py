"""1000 open, silent connections on the ingest address do not stop ingest: reports on
new connections are still stored and answered, and the admin address still answers."""
import os
import resource
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import Server, exchange, get, is_closed, report_target, wait_until  # noqa: E402

IDLE = 1000


class IdleConnections(unittest.TestCase):
    def test_ingest_goes_on(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < IDLE + 100:
            # This test needs the descriptors; a machine that cannot give them fails it.
            self.assertGreaterEqual(hard, IDLE + 100, "RLIMIT_NOFILE hard limit too low for this test")
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        with Server() as server:
            idle = []
            try:
                for _ in range(IDLE):
                    idle.append(socket.create_connection(("127.0.0.1", server.ingest_port), timeout=10))
                # Accepted by the server, not just queued by the kernel: it holds a
                # descriptor for each.
                fds = "/proc/%d/fd" % server.proc.pid
                self.assertTrue(wait_until(lambda: len(os.listdir(fds)) >= IDLE, timeout=10),
                                len(os.listdir(fds)))
                for i in range(50):
                    status, _, _ = exchange(server, get(report_target(oper_id=i), "1.0"))
                    self.assertEqual(status, 200)
                self.assertTrue(server.healthy())
                # The silent ones were accepted and are still open (cut only after 10 s).
                self.assertFalse(any(is_closed(s, 0.001) for s in idle[:10] + idle[-10:]))
            finally:
                for s in idle:
                    s.close()
            self.assertEqual([r["oper_id"] for r in server.reports()], list(range(50)))
            self.assertEqual(server.stop(), 0, server.log())


if __name__ == "__main__":
    unittest.main()
