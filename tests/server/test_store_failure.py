"""The store failing under the server: its folder removed. Requests get 503 (never 200),
/healthz says so, and once the folder is back the server opens a new store by itself.
A quiet server (no report sent) finds out by itself within a second or two."""
import os
import shutil
import sys
import tempfile
import threading
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import Server, exchange, get, report_target, wait_until  # noqa: E402


class StoreFailure(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="palvex-store-failure-")
        self.sub = os.path.join(self.dir, "store")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def send(self, server, oper_id):
        status, headers, _ = exchange(server, get(report_target(oper_id=oper_id)))
        if status == 503:
            self.assertEqual(headers.get("retry-after"), "1")
        return status

    def test_folder_removed_then_back(self):
        os.mkdir(self.sub)
        server = Server(store="sqlite:" + os.path.join(self.sub, "reports.db"), workdir=self.dir)
        with server:
            self.assertEqual(self.send(server, 1), 200)
            self.assertTrue(server.healthy())

            shutil.rmtree(self.sub)
            statuses = [self.send(server, 100 + i) for i in range(5)]
            self.assertEqual(statuses, [503] * 5)
            self.assertFalse(server.healthy())
            self.assertEqual(server.metrics()["palvex_store_up"], 0)
            self.assertEqual(server.refused("store_unavailable"), 5)
            # The admin API says the same rather than showing a vanished store.
            self.assertEqual(server.admin_get("/api/reports?format=csv")[0], 503)
            self.assertEqual(server.admin_get("/api/summary")[0], 503)

            os.mkdir(self.sub)
            self.assertTrue(wait_until(server.healthy, timeout=10), server.log())
            self.assertEqual(self.send(server, 2), 200)
            # A new store in the recreated folder holds what was acknowledged since.
            self.assertEqual([r["oper_id"] for r in server.reports()], [2])
            self.assertIn("store unavailable", server.log())
            self.assertEqual(server.metrics()["palvex_reports_accepted_total"], 2)
            self.assertEqual(server.stop(), 0, server.log())

    def test_quiet_server_notices(self):
        """No traffic at all: the writer's probe alone turns health red when the store's
        files go away, whether the watch on their folder sees it (the folder moved or
        removed) or not (a folder above it moved), and green again once they are back."""
        parent = os.path.join(self.dir, "parent")
        folder = os.path.join(parent, "store")
        moved = os.path.join(self.dir, "moved")
        cases = [
            # (what happens, how it is undone)
            ("folder moved away", lambda: os.rename(folder, moved), lambda: os.rename(moved, folder)),
            ("folder's parent moved away", lambda: os.rename(parent, moved), lambda: os.rename(moved, parent)),
            ("folder removed", lambda: shutil.rmtree(folder), lambda: os.mkdir(folder)),
        ]
        for name, break_it, mend_it in cases:
            with self.subTest(name):
                os.makedirs(folder)
                try:
                    with Server(store="sqlite:" + os.path.join(folder, "reports.db"), workdir=self.dir) as server:
                        self.assertTrue(server.healthy())
                        break_it()
                        # Red within 2 s of the change; the bound here leaves room for a loaded machine.
                        self.assertTrue(wait_until(lambda: not server.healthy(), timeout=10), server.log())
                        self.assertEqual(server.metrics()["palvex_store_up"], 0)
                        mend_it()
                        self.assertTrue(wait_until(server.healthy, timeout=10), server.log())
                        self.assertEqual(server.stop(), 0, server.log())
                        # Said once, not once a second while it lasted.
                        self.assertEqual(server.log().count("store check failed"), 1, server.log())
                finally:
                    shutil.rmtree(parent, ignore_errors=True)
                    shutil.rmtree(moved, ignore_errors=True)

    def test_busy_server_notices_parent_moved(self):
        """Reports coming all the time (the writer never idle for a second): a folder above
        the store's moved away, which the watch on the store's folder does not see, still
        turns health red and the reports 503 within a second or two."""
        parent = os.path.join(self.dir, "parent")
        folder = os.path.join(parent, "store")
        os.makedirs(folder)
        with Server(store="sqlite:" + os.path.join(folder, "reports.db"), workdir=self.dir) as server:
            stop = threading.Event()
            statuses = []

            def send_all_the_time():
                for i in range(100000):
                    if stop.is_set():
                        return
                    raw = get(report_target(oper_id=1000 + i), headers=["Connection: close"])
                    statuses.append(exchange(server, raw)[0])
            sender = threading.Thread(target=send_all_the_time)
            sender.start()
            try:
                self.assertTrue(wait_until(lambda: len(statuses) > 20, timeout=10), statuses)
                os.rename(parent, os.path.join(self.dir, "moved"))
                self.assertTrue(wait_until(lambda: not server.healthy(), timeout=10), server.log())
                self.assertTrue(wait_until(lambda: statuses[-1] == 503, timeout=10), server.log())
            finally:
                stop.set()
                sender.join(30)
            self.assertEqual(server.stop(), 0, server.log())

    def test_store_missing_at_start(self):
        server = Server(store="sqlite:" + os.path.join(self.sub, "reports.db"), workdir=self.dir)
        with server:
            self.assertFalse(server.healthy())
            self.assertEqual(self.send(server, 1), 503)
            os.mkdir(self.sub)
            self.assertTrue(wait_until(server.healthy, timeout=10), server.log())
            self.assertEqual(self.send(server, 2), 200)
            self.assertEqual([r["oper_id"] for r in server.reports()], [2])
            self.assertEqual(server.stop(), 0, server.log())


if __name__ == "__main__":
    unittest.main()
