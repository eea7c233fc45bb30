"""The store failing under the server: its folder removed. Requests get 503 (never 200),
/healthz says so, and once the folder is back the server opens a new store by itself.
A quiet server (no report sent) finds out by itself within a second or two.
A store reached through a symbolic link: served, and a link turned to another file is a
replaced store."""
import os
import shutil
import sqlite3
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


# A store path with a symbolic link on the way, in the store's own name or in a folder
# above it: (name, path given to --store relative to the server's folder, the link, what
# it points to first, what it points to after the swap, the database file each target
# makes). SQLite puts the -wal and -shm files beside the file the link resolves to.
SYMLINK_CASES = [
    ("file link", "app/link.db", "app/link.db", "../real/r.db", "../other/r.db", "r.db"),
    ("folder link", "app/data/r.db", "app/data", "../real", "../other", "r.db"),
]


class SymlinkedStore(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="palvex-store-symlink-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def send(self, server, oper_id):
        return exchange(server, get(report_target(oper_id=oper_id)))[0]

    def stored(self, path):
        con = sqlite3.connect(path)
        try:
            return sorted(row[0] for row in con.execute("SELECT oper_id FROM reports"))
        finally:
            con.close()

    def test_served_then_swapped(self):
        for name, store, link, first, second, db_name in SYMLINK_CASES:
            with self.subTest(name):
                work = os.path.join(self.dir, name.replace(" ", "-"))
                for folder in ("app", "real", "other"):
                    os.makedirs(os.path.join(work, folder))
                os.symlink(first, os.path.join(work, link))
                server = Server(store="sqlite:" + store, workdir=work)
                with server:
                    self.assertEqual(self.send(server, 1), 200, server.log())
                    self.assertTrue(server.healthy(), server.log())
                    self.assertEqual([r["oper_id"] for r in server.reports()], [1])
                    # The files are the real file's, in its folder.
                    self.assertTrue(os.path.exists(os.path.join(work, "real", db_name + "-wal")))
                    self.assertNotIn("vanished", server.log())

                    # The link turned to another file, as `ln -sfn` does (a new link renamed
                    # over the old one): the commit after it is not answered 200, as for a
                    # replaced file, and the writer opens the store the link now names.
                    swap = os.path.join(work, "app", "swap")
                    os.symlink(second, swap)
                    os.rename(swap, os.path.join(work, link))
                    self.assertEqual(self.send(server, 2), 503, server.log())
                    self.assertIn("now names another file", server.log())
                    self.assertTrue(wait_until(lambda: self.send(server, 3) == 200, timeout=10), server.log())
                    self.assertTrue(server.healthy())
                    self.assertEqual(server.stop(), 0, server.log())
                # 1 stayed with the first target (so may 2, committed there before the
                # check: it was answered 503, not 200), 3 went to the second.
                self.assertIn(self.stored(os.path.join(work, "real", db_name)), ([1], [1, 2]))
                self.assertEqual(self.stored(os.path.join(work, "other", db_name)), [3])


if __name__ == "__main__":
    unittest.main()
