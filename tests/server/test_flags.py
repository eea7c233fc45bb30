"""Flags: every bad command line gives one line on stderr, exit code 2, and creates
nothing; a listener that cannot bind gives exit 1, also before the store is touched."""
import os
import shutil
import re
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import SERVER_BIN  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools"))
import manpage  # noqa: E402

OPENSSL = os.environ.get("PALVEX_OPENSSL", "openssl")


def run(args, cwd):
    return subprocess.run([SERVER_BIN, *args], cwd=cwd, capture_output=True, text=True, timeout=10)


class Flags(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.files = tempfile.mkdtemp(prefix="palvex-flags-files-")
        # A certificate and key that belong together, a second key, and a file that is no PEM.
        for name in ("a", "b"):
            subprocess.run([OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                            "-subj", "/CN=localhost", "-keyout", os.path.join(cls.files, name + ".key"),
                            "-out", os.path.join(cls.files, name + ".crt")],
                           check=True, capture_output=True)
        with open(os.path.join(cls.files, "garbage.pem"), "w") as f:
            f.write("not a certificate\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.files, ignore_errors=True)

    def f(self, name):
        return os.path.join(self.files, name)

    def test_bad_command_lines(self):
        ports = ["--listen", "127.0.0.1:0", "--admin", "127.0.0.1:0"]
        cases = [
            ("unknown flag", ["--bogus", "1"]),
            ("positional argument", ["extra"]),
            ("single dash", ["-l", "127.0.0.1:0"]),
            ("missing value", [*ports, "--store"]),
            ("listen without port", ["--listen", "127.0.0.1", "--admin", "127.0.0.1:0"]),
            ("listen port too big", ["--listen", "127.0.0.1:65536", "--admin", "127.0.0.1:0"]),
            ("listen port not a number", ["--listen", "127.0.0.1:8o", "--admin", "127.0.0.1:0"]),
            ("listen host name", ["--listen", "example.com:80", "--admin", "127.0.0.1:0"]),
            ("admin garbage", ["--listen", "127.0.0.1:0", "--admin", "x"]),
            ("empty admin", ["--listen", "127.0.0.1:0", "--admin="]),
            ("flag twice", ["--listen", "127.0.0.1:0", "--listen", "127.0.0.1:0", "--admin", "127.0.0.1:0"]),
            ("admin on the ingest address", ["--listen", "127.0.0.1:18123", "--admin", "127.0.0.1:18123"]),
            ("admin on the ingest port, any address", ["--listen", "0.0.0.0:18123", "--admin", "127.0.0.1:18123"]),
            ("unknown store scheme", [*ports, "--store", "mysql://localhost/db"]),
            ("store without scheme", [*ports, "--store", "reports.db"]),
            ("sqlite without path", [*ports, "--store", "sqlite:"]),
            ("sqlite folder", [*ports, "--store", "sqlite:somewhere/"]),
            ("bad postgresql uri", [*ports, "--store", "postgresql://host/db?nosuchoption=1"]),
            ("cert without key", [*ports, "--tls-cert", self.f("a.crt")]),
            ("key without cert", [*ports, "--tls-key", self.f("a.key")]),
            ("cert missing", [*ports, "--tls-cert", self.f("none.crt"), "--tls-key", self.f("a.key")]),
            ("cert not PEM", [*ports, "--tls-cert", self.f("garbage.pem"), "--tls-key", self.f("a.key")]),
            ("key not PEM", [*ports, "--tls-cert", self.f("a.crt"), "--tls-key", self.f("garbage.pem")]),
            ("key of another cert", [*ports, "--tls-cert", self.f("a.crt"), "--tls-key", self.f("b.key")]),
            ("keep-days zero", [*ports, "--keep-days", "0"]),
            ("keep-days negative", [*ports, "--keep-days", "-3"]),
            ("keep-days not a number", [*ports, "--keep-days", "30d"]),
            ("keep-days leading zero", [*ports, "--keep-days", "07"]),
            ("keep-days too many", [*ports, "--keep-days", "36501"]),
            ("keep-days empty", [*ports, "--keep-days="]),
            ("max-connections zero", [*ports, "--max-connections", "0"]),
            ("max-connections negative", [*ports, "--max-connections", "-5"]),
            ("max-connections not a number", [*ports, "--max-connections", "10k"]),
            ("max-connections leading zero", [*ports, "--max-connections", "010"]),
            ("max-connections too many", [*ports, "--max-connections", "10000001"]),
            ("max-connections empty", [*ports, "--max-connections="]),
            ("store-timeout zero", [*ports, "--store-timeout", "0"]),
            ("store-timeout fraction", [*ports, "--store-timeout", "2.5"]),
            ("store-timeout too long", [*ports, "--store-timeout", "3601"]),
        ]
        for name, args in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as cwd:
                try:
                    r = run(args, cwd)
                except subprocess.TimeoutExpired:
                    self.fail("started instead of refusing: %s" % args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith("palvex-server: "), lines[0])
                self.assertEqual(os.listdir(cwd), [], "created files")

    def test_every_flag_taken_is_in_the_help_and_the_manual_page(self):
        # The flags the program takes, found by asking it: every "--name" the server's
        # sources spell out (its own, the copy tool's, message fragments) is tried alone;
        # the ones it takes ask for a value or are switches that answer and exit 0.
        names = set()
        for folder, _, files in os.walk(os.path.join(ROOT, "server")):
            for name in files:
                if name.endswith((".cpp", ".h")):
                    with open(os.path.join(folder, name)) as f:
                        names.update(re.findall(r'"(--[a-z][a-z0-9-]*)', f.read()))
        taken = {}
        with tempfile.TemporaryDirectory() as cwd:
            for name in sorted(names | {"--surely-no-such-flag"}):
                r = run([name], cwd)
                if "unknown argument" not in r.stderr:
                    self.assertTrue(r.returncode == 0 or r.stderr == "palvex-server: %s needs a value\n" % name,
                                    (name, r.returncode, r.stderr))
                    taken[name] = r.returncode != 0
            r = run(["--help"], cwd)
            self.assertEqual(r.returncode, 0)
            self.assertEqual(os.listdir(cwd), [])
        self.assertNotIn("--surely-no-such-flag", taken)
        for flag in ("--listen", "--help", "--version"):  # the search itself found flags
            self.assertIn(flag, taken)
        help_text = r.stdout
        with open(os.path.join(ROOT, "packaging", "palvex-server.8.in")) as f:
            page = manpage.render(f.read(), help_text, "1.2.3", "2000-01-01")
        options = page[page.index(".SH OPTIONS"):page.index(".SH", page.index(".SH OPTIONS") + 1)]
        for flag, needs_value in sorted(taken.items()):
            with self.subTest(flag):
                # Named with its value's placeholder where it takes one: "--keep-days N".
                shown = re.search(r"(?<![\w-])%s( [A-Z][A-Z:]*)?(?![\w-])" % re.escape(flag), help_text)
                self.assertIsNotNone(shown, "not in --help")
                self.assertEqual(bool(shown.group(1)), needs_value, shown.group(0))
                self.assertIn(shown.group(0).replace("-", "\\-"), options, "not in the manual page's OPTIONS")

    def test_store_of_a_newer_release_is_refused_untouched(self):
        import hashlib
        import sqlite3
        with tempfile.TemporaryDirectory() as cwd:
            path = os.path.join(cwd, "palvex-reports.db")
            con = sqlite3.connect(path)
            con.executescript("CREATE TABLE palvex_meta (key TEXT PRIMARY KEY, value BIGINT NOT NULL);"
                              "INSERT INTO palvex_meta VALUES ('schema_version', 99);")
            con.close()
            before = hashlib.sha256(open(path, "rb").read()).hexdigest()
            r = run(["--listen", "127.0.0.1:0", "--admin", "127.0.0.1:0"], cwd)
            self.assertEqual(r.returncode, 1, r.stderr)
            self.assertIn("schema version 99", r.stderr)
            self.assertEqual(hashlib.sha256(open(path, "rb").read()).hexdigest(), before)

    def test_address_in_use_creates_nothing(self):
        busy = socket.socket()
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        port = busy.getsockname()[1]
        try:
            for args in (["--listen", "127.0.0.1:%d" % port, "--admin", "127.0.0.1:0"],
                         ["--listen", "127.0.0.1:0", "--admin", "127.0.0.1:%d" % port]):
                with self.subTest(args), tempfile.TemporaryDirectory() as cwd:
                    r = run(args, cwd)
                    self.assertEqual(r.returncode, 1, r.stderr)
                    self.assertIn("cannot listen on 127.0.0.1:%d" % port, r.stderr)
                    self.assertEqual(os.listdir(cwd), [])
        finally:
            busy.close()


if __name__ == "__main__":
    unittest.main()
