"""SIGTERM and SIGINT under load: the server stops accepting, commits and answers what is
queued, and exits 0; every report answered 200 is in the store afterwards.

What a client sees of the stop: the server reads no request after the signal; every
request it had read is answered, after which it closes the connection. So each connection
gets answers to a first part of what it sent, all 200, then an orderly end; a report is in
the store exactly when it was answered 200; and with nothing pending the process is gone
at once, not after a fixed wait."""
import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import Responses, Server, get, is_closed, report_target  # noqa: E402

CLIENTS = 16
# The drain case: keep-alive clients, each sending PIPELINE requests at a time.
DRAIN_CLIENTS = 8
PIPELINE = 4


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

    def test_sigterm_answers_what_was_read_then_closes(self):
        folder = tempfile.mkdtemp(prefix="palvex-drain-")
        try:
            store = "sqlite:" + os.path.join(folder, "reports.db")
            server = Server(store=store, workdir=folder)
            server.start()
            stop = threading.Event()
            lock = threading.Lock()
            answered = []  # (oper_id, status)
            endings = []   # how each client's connection ended

            def client(n):
                oper_id = n * 1000000
                s = server.connect()
                r = Responses(s)
                ending = "still open"
                try:
                    while not stop.is_set():
                        batch = list(range(oper_id + 1, oper_id + 1 + PIPELINE))
                        oper_id += PIPELINE
                        s.sendall(b"".join(get(report_target(oper_id=i)) for i in batch))
                        for i in batch:
                            status = r.next()[0]
                            with lock:
                                answered.append((i, status))
                except (ConnectionResetError, BrokenPipeError) as e:
                    ending = repr(e)
                except ConnectionError:
                    # The server closed: an orderly end comes between two answers.
                    ending = "end" if r.data == b"" else "cut inside an answer"
                except OSError as e:
                    ending = repr(e)
                finally:
                    s.close()
                    with lock:
                        endings.append(ending)

            # A keep-alive connection between two requests: nothing pending on it.
            idle = server.connect()
            idle.sendall(get(report_target(oper_id=1)))
            self.assertEqual(Responses(idle).next()[0], 200)

            threads = [threading.Thread(target=client, args=(n,)) for n in range(1, DRAIN_CLIENTS + 1)]
            for t in threads:
                t.start()
            time.sleep(0.5)
            started = time.monotonic()
            server.proc.send_signal(signal.SIGTERM)
            self.assertEqual(server.proc.wait(timeout=15), 0, server.log())
            took = time.monotonic() - started
            stop.set()
            for t in threads:
                t.join(timeout=15)
            self.assertTrue(is_closed(idle, 1))
            idle.close()
            server.stop()

            refused = sum(1 for _, status in answered if status != 200)
            seen = "%d answers, %d not 200, exit %.2f s after the signal, endings %s" % (
                len(answered), refused, took, endings)
            self.assertEqual(refused, 0, seen)
            self.assertEqual(endings, ["end"] * DRAIN_CLIENTS, seen)
            # Nothing was pending: no fixed wait before the exit.
            self.assertLess(took, 1.5, seen)
            again = Server(store=store, workdir=folder)
            with again:
                stored = {r["oper_id"] for r in again.reports()}
            acknowledged = {i for i, status in answered if status == 200} | {1}
            self.assertGreater(len(acknowledged), DRAIN_CLIENTS * PIPELINE)
            # Read means answered: nothing stored without its 200, nothing answered 200 lost.
            self.assertEqual(sorted(stored - acknowledged), [])
            self.assertEqual(sorted(acknowledged - stored), [])
        finally:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
