"""TLS on the ingest address, with a certificate authority and a server certificate for
127.0.0.1/localhost made here with openssl: reports arrive over TLS (HTTP/1.0 and
keep-alive), plain HTTP on that port gets no answer and stores nothing, the admin
address stays plain HTTP."""
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import Responses, ServerTest, get, is_closed, report_target  # noqa: E402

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


class Tls(ServerTest):
    @classmethod
    def setUpClass(cls):
        cls.certs = tempfile.mkdtemp(prefix="palvex-tls-")
        make_certificates(cls.certs)
        cls.client = ssl.create_default_context(cafile=os.path.join(cls.certs, "ca.crt"))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.certs, ignore_errors=True)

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
        data = b""
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except ConnectionResetError:
            pass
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

    def test_admin_stays_plain_http(self):
        self.assertEqual(self.server.admin_get("/healthz")[0], 200)


if __name__ == "__main__":
    unittest.main()
