"""SIGTERM and SIGINT under load: the server stops accepting, commits and answers what is
queued, and exits 0; every report answered 200 is in the store afterwards."""
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import Responses, Server, get, report_target  # noqa: E402

CLIENTS = 16


class Shutdown(unittest.TestCase):
    def test_signal_under_load(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(sig).name):
                self.run_case(sig)

    def run_case(self, sig):
        folder = tempfile.mkdtemp(prefix="palvex-shutdown-")
        try:
            store = "sqlite:" + os.path.join(folder, "reports.db")
            acknowledged = []
            lock = threading.Lock()
            stop = threading.Event()

            server = Server(store=store, workdir=folder)
            server.start()

            def client(n):
                oper_id = n * 1000000
                try:
                    s = server.connect()
                    r = Responses(s)
                    while not stop.is_set():
                        oper_id += 1
                        s.sendall(get(report_target(oper_id=oper_id)))
                        status = r.next()[0]
                        if status == 200:
                            with lock:
                                acknowledged.append(oper_id)
                        else:
                            break
                except OSError:
                    pass  # the server closed the connection while stopping

            threads = [threading.Thread(target=client, args=(n,)) for n in range(1, CLIENTS + 1)]
            for t in threads:
                t.start()
            time.sleep(0.5)
            server.proc.send_signal(sig)
            self.assertEqual(server.proc.wait(timeout=15), 0, server.log())
            stop.set()
            for t in threads:
                t.join(timeout=15)
            server.stop()
            self.assertIn("stopped", server.log())

            self.assertGreater(len(acknowledged), CLIENTS)
            again = Server(store=store, workdir=folder)
            with again:
                stored = {r["oper_id"] for r in again.reports()}
            missing = [i for i in acknowledged if i not in stored]
            self.assertEqual(missing, [])
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
