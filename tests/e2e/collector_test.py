#!/usr/bin/env python3
"""Tests of tools/collector.py on a free port (the real runs use port 80).

  python3 tests/e2e/collector_test.py
"""

import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COLLECTOR = os.path.join(ROOT, "tools", "collector.py")

REPORT = ("/cgi-bin/pcgame_stat_oss_vrek_no_skey?billType=10&fieldCount=41&field12=%s"
          "&field19=2001&field22=7&field26=3&field27=1003&field28=1&field29=1718000107&field30=-5")
MACHINE = "0123456789abcdef0123456789abcdef"


class Collector:
    """One collector process on a free port; stopped and reaped on exit."""

    def __init__(self, *flags):
        self.dir = tempfile.TemporaryDirectory()
        self.log = os.path.join(self.dir.name, "log.jsonl")
        ready = os.path.join(self.dir.name, "ready")
        self.proc = subprocess.Popen(
            [sys.executable, COLLECTOR, "--port", "0", "--log", self.log, "--ready-file", ready]
            + list(flags),
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        deadline = time.monotonic() + 10
        while not os.path.exists(ready):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("collector did not start: " + self.proc.stdout.read())
            time.sleep(0.02)
        with open(ready) as f:
            self.port = int(f.read())

    def connect(self):
        return socket.create_connection(("127.0.0.1", self.port), timeout=5)

    def send(self, target, headers=("User-Agent: Vemrix", "Referer: http://127.0.0.1/")):
        s = self.connect()
        head = "GET %s HTTP/1.0\r\n" % target + "".join(h + "\r\n" for h in headers) + "\r\n"
        s.sendall(head.encode("ascii"))
        return s

    def fetch(self, target, **kw):
        with self.send(target, **kw) as s:
            return read_all(s)

    def entries(self):
        with open(self.log) as f:
            return [json.loads(line) for line in f if line.strip()]

    def wait_entries(self, n, seconds=5):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            got = self.entries()
            if len(got) >= n:
                return got
            time.sleep(0.02)
        return self.entries()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        out, _ = self.proc.communicate(timeout=10)
        return out

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()
        self.proc.stdout.close()
        self.dir.cleanup()


def read_all(s):
    data = b""
    while True:
        chunk = s.recv(4096)
        if not chunk:
            return data
        data += chunk


class AnswerModes(unittest.TestCase):
    def test_records_raw_request_and_prints_named_fields(self):
        with Collector() as c:
            answer = c.fetch(REPORT % MACHINE)
            c.fetch("/favicon.ico", headers=())
            entries = c.wait_entries(2)
            out = c.stop()
        self.assertTrue(answer.startswith(b"HTTP/1.0 200 "), answer)
        self.assertEqual(entries[0]["request_line"], "GET %s HTTP/1.0" % (REPORT % MACHINE))
        self.assertEqual(entries[0]["headers"], [["User-Agent", "Vemrix"], ["Referer", "http://127.0.0.1/"]])
        self.assertEqual(entries[0]["report"], {
            "op_type": "3", "op_id": "1003", "game_id": "2001", "time": "1718000107",
            "result": "1", "error": "-5", "source": "7", "machine": MACHINE})
        self.assertIsNone(entries[1]["report"])
        self.assertIn("report 1: op_type=3 op_id=1003 game_id=2001 time=1718000107 result=1 "
                      "error=-5 source=7 machine=" + MACHINE, out)
        self.assertIn("request 2: GET /favicon.ico HTTP/1.0", out)

    def test_empty_and_missing_fields_are_told_apart(self):
        with Collector() as c:
            c.fetch(REPORT % "")
            c.fetch("/cgi-bin/pcgame_stat_oss_vrek_no_skey?billType=10")
            c.wait_entries(2)
            out = c.stop()
        self.assertIn("source=7 machine=(empty)", out)
        self.assertIn("report 2: op_type=(missing)", out)

    def test_error_status(self):
        with Collector("--status", "500") as c:
            answer = c.fetch(REPORT % "")
            self.assertEqual(len(c.wait_entries(1)), 1)
        self.assertTrue(answer.startswith(b"HTTP/1.0 500 Internal Server Error\r\n"), answer)

    def test_delay(self):
        with Collector("--delay-ms", "400") as c:
            t0 = time.monotonic()
            with c.send(REPORT % "") as s:
                c.wait_entries(1)
                recorded = time.monotonic() - t0
                answer = read_all(s)
                answered = time.monotonic() - t0
        self.assertLess(recorded, 0.4)     # recorded on arrival, not after the answer
        self.assertGreaterEqual(answered, 0.4)
        self.assertTrue(answer.startswith(b"HTTP/1.0 200 "))

    def test_stall_holds_each_connection_without_blocking_others(self):
        with Collector("--stall") as c:
            first = c.send(REPORT % "")
            second = c.send(REPORT % MACHINE)
            entries = c.wait_entries(2)
            self.assertEqual(len(entries), 2)
            first.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                first.recv(1)
            c.stop()
            # Stopping the collector ends the stalled connections.
            second.settimeout(5)
            self.assertEqual(read_all(second), b"")
            first.close()
            second.close()

    def test_reset(self):
        with Collector("--reset") as c:
            with c.send(REPORT % "") as s, self.assertRaises(ConnectionResetError):
                read_all(s)
            self.assertEqual(len(c.wait_entries(1)), 1)


class Stopping(unittest.TestCase):
    def test_exits_after_idle(self):
        with Collector("--exit-after-idle", "0.5") as c:
            c.fetch(REPORT % "")
            t0 = time.monotonic()
            rc = c.proc.wait(timeout=10)
            self.assertLess(time.monotonic() - t0, 3)
            self.assertEqual(rc, 0)
            self.assertIn("idle", c.proc.stdout.read())

    def test_exits_at_max_seconds_even_while_stalled(self):
        with Collector("--stall", "--max-seconds", "1") as c:
            with c.send(REPORT % ""):
                rc = c.proc.wait(timeout=10)
            self.assertEqual(rc, 0)
            self.assertIn("max-seconds reached", c.proc.stdout.read())

    def test_port_in_use_is_reported(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen(1)
        try:
            p = subprocess.run([sys.executable, COLLECTOR, "--port", str(busy.getsockname()[1]),
                                "--max-seconds", "5"], capture_output=True, text=True, timeout=10)
        finally:
            busy.close()
        self.assertEqual(p.returncode, 3)
        self.assertIn("cannot listen", p.stderr)


    def test_bytes_that_are_not_a_request_get_400_at_once(self):
        # A TLS handshake sent to the plain collector: answered and recorded without
        # waiting for a request end that never comes.
        with Collector() as c:
            with c.connect() as s:
                s.sendall(b"\x16\x03\x01\x00\xc4\x01\x00\x00\xc0\x03\x03")
                self.assertTrue(read_all(s).startswith(b"HTTP/1.1 400 "))
            entries = c.wait_entries(1)
            self.assertEqual(len(entries), 1)
            self.assertFalse(entries[0]["complete"])
            self.assertIsNone(entries[0]["report"])


class Tls(unittest.TestCase):
    """--tls-cert/--tls-key, with the test authority tools/e2e/https_certs.sh makes."""

    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.TemporaryDirectory()
        subprocess.run([os.path.join(ROOT, "tools", "e2e", "https_certs.sh"), cls.certs.name], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.certs.cleanup()

    def collector(self, cert="good"):
        return Collector("--tls-cert", os.path.join(self.certs.name, cert + ".pem"),
                         "--tls-key", os.path.join(self.certs.name, cert + ".key"))

    def test_report_over_tls_is_recorded_with_its_version(self):
        client = ssl.create_default_context(cafile=os.path.join(self.certs.name, "ca.pem"))
        with self.collector() as c:
            with client.wrap_socket(c.connect(), server_hostname="localhost") as s:
                s.sendall(("GET %s HTTP/1.0\r\nUser-Agent: Vemrix\r\n\r\n" % (REPORT % MACHINE)).encode())
                self.assertTrue(read_all(s).startswith(b"HTTP/1.0 200 OK\r\n"))
            entries = c.wait_entries(1)
            self.assertEqual(len(entries), 1)
            self.assertRegex(entries[0]["tls"], r"^TLSv1\.[23]$")
            self.assertEqual(entries[0]["report"]["op_id"], "1003")

    def test_clients_that_send_no_request_are_counted_not_recorded(self):
        strict = ssl.create_default_context()  # trusts the system's authorities only
        with self.collector() as c:
            with c.connect() as s:  # plain HTTP to the TLS port
                s.sendall(b"GET / HTTP/1.0\r\n\r\n")
                try:
                    self.assertEqual(read_all(s), b"")  # no answer, only the close
                except ConnectionResetError:
                    pass
            with self.assertRaises(ssl.SSLCertVerificationError):
                strict.wrap_socket(c.connect(), server_hostname="localhost")
            time.sleep(0.3)
            out = c.stop()
            self.assertEqual(c.entries(), [])
        self.assertIn("TLS handshake failed", out)
        self.assertIn("2 TLS connection(s) without a request", out)

    def test_key_without_certificate_is_refused(self):
        p = subprocess.run([sys.executable, COLLECTOR, "--port", "0", "--tls-key", "k.pem"],
                           capture_output=True, text=True, timeout=10)
        self.assertEqual(p.returncode, 2)
        self.assertIn("--tls-cert and --tls-key go together", p.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
