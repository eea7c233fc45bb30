"""TLS on the ingest address, with a certificate authority and a server certificate for
127.0.0.1/localhost made here with openssl: reports arrive over TLS (HTTP/1.0 and
keep-alive), plain HTTP on that port gets no answer and stores nothing, only ECDHE with
AEAD suites (or TLS 1.3) completes a handshake, TLS connections count against the
connection cap, the admin address stays plain HTTP."""
import os
import resource
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import (Responses, ServerTest, get, is_closed, read_until_closed, report_target,  # noqa: E402
                            wait_until)

OPENSSL = os.environ.get("PALVEX_OPENSSL", "openssl")


def make_certificates(folder):
    def run(*args):
        subprocess.run([OPENSSL, *args], check=True, capture_output=True, cwd=folder)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=Palvex test CA",
        "-keyout", "ca.key", "-out", "ca.crt")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout", "server.key",
        "-out", "server.csr")
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "ext.cnf", "-out", "server.crt")


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS for %d" % pid)


class Certificates:
    """For a test class: a CA and a server certificate for localhost made once (cls.certs),
    and a client context that trusts them (cls.client)."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.certs = tempfile.mkdtemp(prefix="palvex-tls-")
        make_certificates(cls.certs)
        cls.client = ssl.create_default_context(cafile=os.path.join(cls.certs, "ca.crt"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)
        super().tearDownClass()


class Tls(Certificates, ServerTest):

    def server_args(self):
        return ["--tls-cert", os.path.join(self.certs, "server.crt"),
                "--tls-key", os.path.join(self.certs, "server.key")]

    def test_reports_over_tls(self):
        # HTTP/1.0, one connection per report, as WinINet sends it; the server closes.
        for oper_id in (1, 2):
            s = self.server.connect(self.client)
            self.assertEqual(s.getpeercert()["subject"], ((("commonName", "localhost"),),))
            s.sendall(get(report_target(oper_id=oper_id), "1.0"))
            self.assertEqual(Responses(s).next()[0], 200)
            self.assertTrue(is_closed(s, 5))
            s.close()
        # Keep-alive: several on one connection, a refusal among them.
        s = self.server.connect(self.client)
        r = Responses(s)
        for raw, status in ((get(report_target(oper_id=3)), 200), (get("/x"), 404),
                            (get(report_target(oper_id=4)), 200)):
            s.sendall(raw)
            self.assertEqual(r.next()[0], status)
        s.close()
        self.assertEqual([row["oper_id"] for row in self.server.reports()], [1, 2, 3, 4])
        self.assertIn("ingest speaks TLS", self.server.log())

    def test_plain_http_on_the_tls_port(self):
        s = socket.create_connection(("127.0.0.1", self.server.ingest_port), timeout=10)
        s.sendall(get(report_target(oper_id=9), "1.0"))
        data = read_until_closed(s)
        s.close()
        self.assertNotIn(b"HTTP/1", data)
        self.assertEqual(self.server.reports(), [])
        self.assertEqual(self.server.refused("bad_request"), 1)

    def test_client_that_does_not_trust_the_certificate(self):
        with self.assertRaises(ssl.SSLCertVerificationError):
            self.server.connect(ssl.create_default_context())
        # The server goes on serving others.
        s = self.server.connect(self.client)
        s.sendall(get(report_target(oper_id=5), "1.0"))
        self.assertEqual(Responses(s).next()[0], 200)
        s.close()

    def test_cipher_suites(self):
        """A client pinned to one TLS version and a list of suites. The client itself is
        willing (security level 0), so a failure is the server's refusal."""
        v12, v13 = ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3
        # (client offers, version, suite negotiated or None for a refused handshake)
        cases = [
            ("AES128-SHA", v12, None),                      # static RSA, CBC, SHA-1
            ("AES256-SHA", v12, None),
            ("AES128-SHA256", v12, None),                   # static RSA, CBC
            ("AES128-GCM-SHA256", v12, None),               # static RSA key exchange
            ("AES256-GCM-SHA384", v12, None),
            ("ECDHE-RSA-AES128-SHA", v12, None),            # CBC with SHA-1
            ("ECDHE-RSA-AES256-SHA", v12, None),
            ("ECDHE-RSA-AES128-SHA256", v12, None),         # CBC
            ("ECDHE-RSA-AES256-SHA384", v12, None),
            ("DHE-RSA-AES128-GCM-SHA256", v12, None),       # finite-field DHE
            ("DHE-RSA-AES256-GCM-SHA384", v12, None),
            ("ECDHE-RSA-AES128-GCM-SHA256", v12, "ECDHE-RSA-AES128-GCM-SHA256"),  # what WinINet/GnuTLS picks
            ("ECDHE-RSA-AES256-GCM-SHA384", v12, "ECDHE-RSA-AES256-GCM-SHA384"),
            ("ECDHE-RSA-CHACHA20-POLY1305", v12, "ECDHE-RSA-CHACHA20-POLY1305"),
            (None, v13, "TLS_AES_256_GCM_SHA384"),           # TLS 1.3 with its defaults
        ]
        for suites, version, negotiated in cases:
            with self.subTest(suites or "TLS 1.3"):
                client = ssl.create_default_context(cafile=os.path.join(self.certs, "ca.crt"))
                client.minimum_version = client.maximum_version = version
                if suites:
                    client.set_ciphers(suites + ":@SECLEVEL=0")
                if negotiated is None:
                    with self.assertRaises(ssl.SSLError):
                        self.server.connect(client).close()
                    continue
                s = self.server.connect(client)
                try:
                    self.assertEqual(s.cipher()[0], negotiated)
                    s.sendall(get(report_target(oper_id=7), "1.0"))
                    self.assertEqual(Responses(s).next()[0], 200)
                finally:
                    s.close()
        self.assertEqual(len(self.server.reports()), sum(1 for c in cases if c[2]))

    def test_memory_of_closed_connections_returned(self):
        """Thousands of idle TLS connections take memory; once they are closed, it goes
        back to the system rather than staying with the process. They are closed in two
        parts, the second once the first one's memory has gone back: a burst that is still
        closing when memory is handed back (as under load) is handed back in full too."""
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        count, first = 2000, 1200
        if soft < count + 100:
            self.assertGreaterEqual(hard, count + 100, "RLIMIT_NOFILE hard limit too low for this test")
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        start = resident_kib(self.server.proc.pid)
        held = []
        try:
            for _ in range(count):
                held.append(self.server.connect(self.client))
            peak = resident_kib(self.server.proc.pid)
            # Each holds tens of KiB (record buffers): the peak shows them.
            self.assertGreater(peak - start, count * 16)
            for s in held[:first]:
                s.close()
            self.assertTrue(wait_until(lambda: resident_kib(self.server.proc.pid) < peak - (peak - start) * first / count / 2,
                                       timeout=20, step=0.1),
                            (start, peak, resident_kib(self.server.proc.pid)))
        finally:
            for s in held:
                s.close()
        self.assertTrue(wait_until(lambda: resident_kib(self.server.proc.pid) < start + (peak - start) / 3,
                                   timeout=20, step=0.5),
                        (start, peak, resident_kib(self.server.proc.pid)))

    def test_admin_stays_plain_http(self):
        self.assertEqual(self.server.admin_get("/healthz")[0], 200)


class TlsCap(Certificates, ServerTest):
    """TLS connections are bounded by --max-connections like plain ones: beyond it a
    connection is closed before any handshake work."""

    def server_args(self):
        return ["--tls-cert", os.path.join(self.certs, "server.crt"),
                "--tls-key", os.path.join(self.certs, "server.key"), "--max-connections", "4"]

    def test_connections_beyond_the_cap(self):
        held = [self.server.connect(self.client) for _ in range(4)]
        try:
            with self.assertRaises(OSError):  # closed during the handshake
                self.server.connect(self.client).close()
            self.assertEqual(self.server.refused("too_many_connections"), 1)
            held.pop().close()

            def stored():
                try:
                    with self.server.connect(self.client) as s:
                        s.sendall(get(report_target(oper_id=8), "1.0"))
                        return Responses(s).next()[0] == 200
                except OSError:
                    return False
            self.assertTrue(wait_until(stored, timeout=5))
        finally:
            for s in held:
                s.close()
        self.assertEqual([row["oper_id"] for row in self.server.reports()], [8])


if __name__ == "__main__":
    unittest.main()
