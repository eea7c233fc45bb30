"""Descriptors under a flood of idle ingest connections, with the server started under a
low descriptor limit.

With the default cap, connections beyond it are accepted and closed at once (counted as
too_many_connections) while the admin address keeps its own descriptors: /healthz and
/metrics answer, and a report gets through as soon as connections are free again.

With a cap the limit cannot hold (the operator's choice), the descriptors do run out:
the connections the server cannot take are still closed at once instead of waiting in
the listen queue, and the failed accepts are logged once per burst, not every 100 ms.

The admin address has a cap of its own inside the descriptors kept from ingest: a flood of
idle admin connections takes neither ingest's descriptors nor the store's."""
import os
import re
import resource
import socket
import sys
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import Server, exchange, get, is_closed, report_target, wait_until  # noqa: E402

# Runs the program with the given descriptor limit (soft and hard, so it cannot raise it).
LIMITED = ("import os, resource, sys; n = int(sys.argv[1]); "
           "resource.setrlimit(resource.RLIMIT_NOFILE, (n, n)); os.execv(sys.argv[2], sys.argv[2:])")


def limited_server(limit, extra_args=()):
    server = Server(extra_args=extra_args)
    server.args = [sys.executable, "-c", LIMITED, str(limit), *server.args]
    return server


def open_clients(port, count):
    """`count` connections to `port`, each left silent."""
    clients = []
    for _ in range(count):
        clients.append(socket.create_connection(("127.0.0.1", port), timeout=10))
    return clients


def close_all(clients):
    for s in clients:
        s.close()


def admin_answers(server, path):
    """True when the admin address answers `path` with 200 within 3 s."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (server.admin_port, path), timeout=3) as r:
            return r.status == 200
    except OSError:
        return False


def report_stored(server, oper_id):
    """One report on a new connection; True when it is answered 200."""
    try:
        return exchange(server, get(report_target(oper_id=oper_id), "1.0"))[0] == 200
    except OSError:
        return False


def held_open(clients):
    return sum(1 for s in clients if not is_closed(s, 0.001))


def accept_lines(server):
    return [line for line in server.log().splitlines() if " accept" in line]


class Limits(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The clients hold as many sockets as the flood: this process needs more
        # descriptors than the server gets.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < 4096:
            if hard < 4096:
                raise unittest.SkipTest("needs a descriptor hard limit of 4096, this machine gives %d" % hard)
            resource.setrlimit(resource.RLIMIT_NOFILE, (4096, hard))

    def test_default_cap_keeps_admin_answering(self):
        limit = 1024
        with limited_server(limit) as server:
            m = re.search(r"at most (\d+) ingest connections \(descriptor limit (\d+)\)", server.log())
            self.assertIsNotNone(m, server.log())
            cap = int(m.group(1))
            self.assertEqual(int(m.group(2)), limit)
            # The README's default, L - min(512 + 4 x threads, L / 2), for any thread count.
            self.assertEqual(cap, 512)

            # More connections than the server has descriptors.
            flood = limit + 100
            clients = open_clients(server.ingest_port, flood)
            try:
                self.assertTrue(wait_until(lambda: server.refused("too_many_connections") == flood - cap),
                                server.refused("too_many_connections"))
                # `cap` are held (silent clients are only cut after 10 s), the rest were
                # closed at once. Every ingest thread accepts from the one queue, so near
                # the cap a connection may be taken by one thread just after a later one
                # took the last slot: which ones are held is only sure at both ends.
                self.assertTrue(wait_until(lambda: sum(1 for s in clients if not is_closed(s, 0.001)) == cap),
                                sum(1 for s in clients if not is_closed(s, 0.001)))
                self.assertFalse(any(is_closed(s, 0.001) for s in clients[:10]))
                self.assertTrue(all(is_closed(s, 2) for s in clients[-10:]))
                self.assertTrue(admin_answers(server, "/healthz"))
                self.assertTrue(admin_answers(server, "/metrics"))
                # A report while every slot is taken: closed unanswered, nothing stored.
                self.assertFalse(report_stored(server, 1))
                # Slots free up: the next report is stored.
                close_all(clients[:20])
                self.assertTrue(wait_until(lambda: report_stored(server, 2), timeout=5))
            finally:
                close_all(clients)
            self.assertEqual([r["oper_id"] for r in server.reports()], [2])
            self.assertEqual(accept_lines(server), [])
            self.assertEqual(server.stop(), 0, server.log())

    def test_descriptors_run_out(self):
        limit = 256
        with limited_server(limit, ["--max-connections", "1000"]) as server:
            clients = open_clients(server.ingest_port, 2 * limit)
            try:
                # The server holds what its descriptors allow; every other connection is
                # closed at once, not left in the listen queue until descriptors free up.
                self.assertTrue(wait_until(lambda: all(is_closed(s, 0.001) for s in clients[-limit:]), timeout=3))
                held = sum(1 for s in clients if not is_closed(s, 0.001))
                self.assertGreater(held, limit // 2)
                self.assertLess(held, limit)
                # More clients keep coming for a while: still closed at once, and not one
                # log line every 100 ms.
                for _ in range(20):
                    s = socket.create_connection(("127.0.0.1", server.ingest_port), timeout=10)
                    self.assertTrue(is_closed(s, 2), server.log())
                    s.close()
                    time.sleep(0.1)
                lines = accept_lines(server)
                self.assertGreaterEqual(len(lines), 1)
                self.assertLessEqual(len(lines), 2, lines)
                self.assertIn("Too many open files", lines[0])
                # Descriptors come back: the burst's count is logged and reports are stored.
                close_all(clients[:50])
                self.assertTrue(wait_until(lambda: report_stored(server, 3), timeout=5))
            finally:
                close_all(clients)
            self.assertTrue(wait_until(lambda: any("failed accepts" in line for line in accept_lines(server))),
                            server.log())
            self.assertLessEqual(len(accept_lines(server)), 3, server.log())
            # Each failed accept had a client waiting (one that was then closed): no loop
            # retrying an accept that cannot succeed.
            failed, closed = map(int, re.search(r"after (\d+) failed accepts \((\d+) connections closed",
                                                server.log()).groups())
            self.assertGreaterEqual(closed, limit)
            self.assertLessEqual(failed, closed + 10)
            self.assertEqual([r["oper_id"] for r in server.reports()], [3])
            self.assertEqual(server.stop(), 0, server.log())

    def test_admin_flood_leaves_ingest_and_store(self):
        limit = 1024
        with limited_server(limit) as server:
            # More idle admin connections than the server has descriptors; none sends a
            # byte, so no credential is needed to hold them.
            flood = open_clients(server.admin_port, limit + 76)
            try:
                stored = [report_stored(server, 100 + i) for i in range(50)]
                self.assertEqual(stored.count(True), 50)
                # Beyond the admin's cap they were closed at once: the rest of the
                # descriptors stayed with ingest and the store.
                m = re.search(r"at most (\d+) admin connections", server.log())
                self.assertIsNotNone(m, server.log())
                cap = int(m.group(1))
                self.assertTrue(wait_until(lambda: held_open(flood) == cap, timeout=5), (held_open(flood), cap))
                # While the flood holds every admin slot, a probe is one connection too
                # many: closed unanswered.
                self.assertFalse(admin_answers(server, "/healthz"))
                # Connections that never sent a request are cut after their first
                # request's deadline; the admin address answers again.
                self.assertTrue(wait_until(lambda: held_open(flood) == 0, timeout=20))
                self.assertTrue(wait_until(lambda: admin_answers(server, "/healthz"), timeout=5))
            finally:
                close_all(flood)
            # Refused: the flood beyond the cap, and the probe.
            self.assertEqual(server.metrics()["palvex_admin_connections_refused_total"], len(flood) - cap + 1)
            # The store still opens its files: the export reads through a reader of its own.
            self.assertEqual(sorted(r["oper_id"] for r in server.reports()), list(range(100, 150)))
            self.assertEqual(accept_lines(server), [])
            self.assertEqual(server.stop(), 0, server.log())


if __name__ == "__main__":
    unittest.main()
