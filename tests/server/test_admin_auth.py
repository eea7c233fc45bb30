"""The admin address made safe to expose: the `passwd` subcommand and its file, HTTP Basic
authentication on and off, the flags (refusal to serve a non-loopback admin address
without a password file, bad files and TLS files), the Host check, the browser hardening
headers, and the admin address over TLS."""
import base64
import hashlib
import os
import pty
import re
import select
import shutil
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import (SERVER_BIN, Responses, Server, ServerTest, basic_auth, get, read_until_closed,  # noqa: E402
                            report_target)
from test_tls import make_certificates  # noqa: E402

OPENSSL = os.environ.get("PALVEX_OPENSSL", "openssl")
PASSWORD = "correct horse battery staple"
BOB_PASSWORD = "tr0ub4dor&3"
LINE = re.compile(r"^([A-Za-z0-9._@-]+):pbkdf2-sha256\$(\d+)\$([A-Za-z0-9+/=]+)\$([A-Za-z0-9+/=]+)$")
CSP = "default-src 'self'; frame-ancestors 'none'"


def passwd(path, user, password_input):
    """Runs `palvex-server passwd PATH USER` with password_input on stdin."""
    return subprocess.run([SERVER_BIN, "passwd", path, *([user] if user is not None else [])],
                          input=password_input, text=True, capture_output=True, timeout=30)


def users(path):
    """{user: line} of a password file's user lines."""
    with open(path) as f:
        return {m.group(1): m.group(0) for m in map(LINE.match, f.read().splitlines()) if m}


def line_matches(line, password):
    """Checks a stored line against a password with Python's own PBKDF2."""
    m = LINE.match(line)
    iterations, salt, digest = int(m.group(2)), base64.b64decode(m.group(3)), base64.b64decode(m.group(4))
    return hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations) == digest


def raw_request(port, target, host, version="1.1", headers=(), method="GET", tls=None, source=None):
    """(status, headers with lower-case names, body) of one request on a new connection
    that the server closes after the answer (Connection: close, or HTTP/1.0). `source`:
    the client's own address (another loopback address, such as 127.0.0.2)."""
    s = socket.create_connection(("127.0.0.1", port), timeout=15,
                                 source_address=(source, 0) if source else None)
    if tls:
        s = tls.wrap_socket(s, server_hostname="localhost")
    try:
        s.sendall(get(target, version, headers=["Connection: close", *headers], method=method, host=host))
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        s.close()
    head, body = data.split(b"\r\n\r\n", 1)
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, value = line.split(":", 1)
        fields[name.strip().lower()] = value.strip()
    return int(lines[0].split()[1]), fields, body


class PasswordFile(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="palvex-passwd-")
        self.path = os.path.join(self.dir, "admins")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def test_add_and_replace_users(self):
        r = passwd(self.path, "alice", "first password\n")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        alice = users(self.path)["alice"]
        m = LINE.match(alice)
        self.assertGreaterEqual(int(m.group(2)), 600000)
        self.assertEqual(len(base64.b64decode(m.group(3))), 16)
        self.assertTrue(line_matches(alice, "first password"))
        self.assertFalse(line_matches(alice, "first passwor"))

        # An operator's comment and a looser mode; a second user keeps the first one's line.
        with open(self.path) as f:
            text = f.read()
        with open(self.path, "w") as f:
            f.write("# palvex admins\n" + text)
        os.chmod(self.path, 0o644)
        self.assertEqual(passwd(self.path, "bob.smith@example", BOB_PASSWORD + "\r\n").returncode, 0)
        self.assertEqual(passwd(self.path, "alice", PASSWORD + "\n").returncode, 0)
        with open(self.path) as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "# palvex admins")
        self.assertEqual([LINE.match(x).group(1) for x in lines[1:]], ["alice", "bob.smith@example"])
        found = users(self.path)
        self.assertTrue(line_matches(found["alice"], PASSWORD))
        self.assertFalse(line_matches(found["alice"], "first password"))
        self.assertTrue(line_matches(found["bob.smith@example"], BOB_PASSWORD))
        # Same password, new salt: the line changes.
        before = found["alice"]
        self.assertEqual(passwd(self.path, "alice", PASSWORD + "\n").returncode, 0)
        self.assertNotEqual(users(self.path)["alice"], before)
        self.assertEqual(stat.S_IMODE(os.stat(self.path).st_mode), 0o600)
        self.assertEqual(sorted(os.listdir(self.dir)), ["admins"], "a temporary file was left")

    def test_refusals_change_nothing(self):
        with open(self.path, "w") as f:
            f.write("carol\n")  # no hash: not a file this program wrote
        cases = [
            ("no user", self.path, None, "pw\n", 2),
            ("user with a colon", os.path.join(self.dir, "new"), "a:b", "pw\n", 2),
            ("user with a space", os.path.join(self.dir, "new"), "a b", "pw\n", 2),
            ("empty password", os.path.join(self.dir, "new"), "alice", "\n", 2),
            ("nothing on stdin", os.path.join(self.dir, "new"), "alice", "", 2),
            ("password too long", os.path.join(self.dir, "new"), "alice", "x" * 1025 + "\n", 2),
            ("malformed file", self.path, "alice", "pw\n", 2),
            ("folder missing", os.path.join(self.dir, "no", "such"), "alice", "pw\n", 1),
        ]
        for name, path, user, stdin, code in cases:
            with self.subTest(name):
                r = passwd(path, user, stdin)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertNotIn("pw", r.stderr)
                self.assertEqual(sorted(os.listdir(self.dir)), ["admins"])
                with open(self.path) as f:
                    self.assertEqual(f.read(), "carol\n")

    def test_terminal_asks_twice_without_echo(self):
        def run(first, second):
            master, slave = pty.openpty()
            proc = subprocess.Popen([SERVER_BIN, "passwd", self.path, "alice"], stdin=slave, stdout=slave,
                                    stderr=slave, close_fds=True)
            os.close(slave)
            shown = b""

            def wait_for(text):
                nonlocal shown
                deadline = time.monotonic() + 15
                while text not in shown and time.monotonic() < deadline:
                    if select.select([master], [], [], 0.5)[0]:
                        try:
                            shown += os.read(master, 4096)
                        except OSError:  # the program ended: the terminal is gone
                            return
            try:
                wait_for(b"Password for alice: ")
                os.write(master, first.encode() + b"\n")
                wait_for(b"Again: ")
                os.write(master, second.encode() + b"\n")
                code = proc.wait(timeout=30)
                wait_for(b"\x00")  # whatever is left until the terminal closes
            finally:
                os.close(master)
                if proc.poll() is None:
                    proc.kill()
            return code, shown.decode(errors="replace")

        code, shown = run("typed secret", "typed secret")
        self.assertEqual(code, 0, shown)
        self.assertIn("Again: ", shown)
        self.assertNotIn("typed secret", shown)
        self.assertTrue(line_matches(users(self.path)["alice"], "typed secret"))
        code, shown = run("one secret", "another secret")
        self.assertEqual(code, 2, shown)
        self.assertNotIn("secret", shown)
        self.assertTrue(line_matches(users(self.path)["alice"], "typed secret"))


class Flags(unittest.TestCase):
    """Bad admin flags: one line on stderr, exit 2, nothing created, before anything starts."""

    @classmethod
    def setUpClass(cls):
        cls.files = tempfile.mkdtemp(prefix="palvex-admin-flags-")
        for name in ("a", "b"):
            subprocess.run([OPENSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj",
                            "/CN=localhost", "-keyout", cls.f(name + ".key"), "-out", cls.f(name + ".crt")],
                           check=True, capture_output=True)
        passwd(cls.f("good"), "alice", PASSWORD + "\n")
        cls.hash_text = users(cls.f("good"))["alice"].split(":", 1)[1]
        scheme, iterations, salt, digest = cls.hash_text.split("$")
        bad = {
            "empty": "",
            "comments only": "# nobody\n\n",
            "no hash": "alice\n",
            "other scheme": "alice:bcrypt$2b$12$abc\n",
            "few iterations": "alice:%s$100000$%s$%s\n" % (scheme, salt, digest),
            "short salt": "alice:%s$%s$%s$%s\n" % (scheme, iterations, base64.b64encode(b"x" * 8).decode(), digest),
            "short hash": "alice:%s$%s$%s$%s\n" % (scheme, iterations, salt, base64.b64encode(b"x" * 31).decode()),
            "bad base64": "alice:%s$%s$%s$%s\n" % (scheme, iterations, salt, digest.replace("=", "") + "!"),
            "twice": "alice:%s\nalice:%s\n" % (cls.hash_text, cls.hash_text),
            "bad user": "al ice:%s\n" % cls.hash_text,
        }
        for name, text in bad.items():
            with open(cls.f(name), "w") as f:
                f.write(text)
        cls.bad_files = sorted(bad)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.files, ignore_errors=True)

    @classmethod
    def f(cls, name):
        return os.path.join(cls.files, name)

    def test_bad_command_lines(self):
        ports = ["--listen", "127.0.0.1:0"]
        local = [*ports, "--admin", "127.0.0.1:0"]
        cases = [
            ("any address without a password file", [*ports, "--admin", "0.0.0.0:0"]),
            ("IPv6 any address without a password file", [*ports, "--admin", "[::]:0"]),
            ("another machine's address without a password file", [*ports, "--admin", "192.0.2.7:8080"]),
            ("password file missing", [*local, "--admin-auth", self.f("none")]),
            ("password file twice", [*local, "--admin-auth", self.f("good"), "--admin-auth", self.f("good")]),
            ("admin cert without key", [*local, "--admin-tls-cert", self.f("a.crt")]),
            ("admin key without cert", [*local, "--admin-tls-key", self.f("a.key")]),
            ("admin cert missing", [*local, "--admin-tls-cert", self.f("x.crt"), "--admin-tls-key", self.f("a.key")]),
            ("admin cert not PEM", [*local, "--admin-tls-cert", self.f("good"), "--admin-tls-key", self.f("a.key")]),
            ("admin key of another cert", [*local, "--admin-tls-cert", self.f("a.crt"),
                                           "--admin-tls-key", self.f("b.key")]),
            ("admin host with a port", [*local, "--admin-host", "admin.example:8080"]),
            ("admin host with a scheme", [*local, "--admin-host", "http://admin.example"]),
            ("admin host empty in a list", [*local, "--admin-host", "a.example,,b.example"]),
            ("admin host empty", [*local, "--admin-host="]),
        ] + [("password file: " + name, [*local, "--admin-auth", self.f(name)]) for name in self.bad_files]
        for name, args in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as cwd:
                try:
                    r = subprocess.run([SERVER_BIN, *args], cwd=cwd, capture_output=True, text=True, timeout=10)
                except subprocess.TimeoutExpired:
                    self.fail("started instead of refusing: %s" % args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 1, r.stderr)
                self.assertTrue(lines[0].startswith("palvex-server: "), lines[0])
                self.assertNotIn(self.hash_text.split("$")[3], r.stderr, "a hash in the message")
                self.assertEqual(os.listdir(cwd), [], "created files")

    def test_help_names_the_passwd_command(self):
        # The flags are in test_flags.py, for every flag the program takes.
        r = subprocess.run([SERVER_BIN, "--help"], capture_output=True, text=True, timeout=10)
        self.assertIn("passwd FILE USER", r.stdout)


class HostCheck(ServerTest):
    def server_args(self):
        return ["--admin-host", "admin.example", "--admin-host=Other.example,third.example"]

    def test_host_table(self):
        port = self.server.admin_port
        served = "served"
        cases = [
            ("own address", "127.0.0.1:%d" % port, "1.1", served),
            ("localhost", "localhost:%d" % port, "1.1", served),
            ("localhost in capitals", "LocalHost:%d" % port, "1.1", served),
            ("--admin-host name", "admin.example", "1.1", served),
            ("--admin-host name, any port", "ADMIN.example:8443", "1.1", served),
            ("second --admin-host, from a list", "other.example", "1.1", served),
            ("third --admin-host", "third.example:%d" % port, "1.1", served),
            ("HTTP/1.0 without Host", None, "1.0", served),
            ("own address without its port", "127.0.0.1", "1.1", 421),
            ("localhost without the port", "localhost", "1.1", 421),
            ("own address, another port", "127.0.0.1:%d" % (port + 1), "1.1", 421),
            ("evil.example", "evil.example", "1.1", 421),
            ("evil.example with our port", "evil.example:%d" % port, "1.1", 421),
            ("a name ending in ours", "evil-admin.example", "1.1", 421),
            ("a name under ours", "x.admin.example", "1.1", 421),
            ("another loopback address", "127.0.0.2:%d" % port, "1.1", 421),
            ("IPv6 loopback, reached over IPv4", "[::1]:%d" % port, "1.1", 421),
            ("HTTP/1.1 without Host", None, "1.1", 400),
        ]
        want_served = {"/healthz": 200, "/api/reports?format=csv": 200, "/nope": 404}
        for name, host, version, want in cases:
            for path, ok in want_served.items():
                with self.subTest(name, path=path):
                    status, headers, body = raw_request(port, path, host, version)
                    self.assertEqual(status, ok if want == served else want, body[:200])
                    if want == 421:
                        self.assertEqual(body.count(b"\n"), 1, body)
                        self.assertNotIn(b"id,received_at", body)
                        self.assertEqual(headers.get("content-security-policy"), CSP)
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.sendall(get("/healthz", host="127.0.0.1:%d" % port, headers=["Host: evil.example", "Connection: close"]))
        self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 400"), "two Host headers")
        s.close()


class Hardening(ServerTest):
    def send_report(self):
        status, _, _ = raw_request(self.server.ingest_port, report_target(), "127.0.0.1")
        self.assertEqual(status, 200)

    def test_headers_on_every_answer(self):
        self.send_report()
        port = self.server.admin_port
        own = "127.0.0.1:%d" % port
        status, _, page = raw_request(port, "/", own)
        self.assertEqual(status, 200)
        asset = re.search(rb'src="\.?/?(assets/[^"]+)"', page).group(1).decode()
        # (name, target, host, version, method, status, an API answer or export)
        cases = [
            ("page", "/", own, "1.1", "GET", 200, False),
            ("asset", "/" + asset, own, "1.1", "GET", 200, False),
            ("health", "/healthz", own, "1.1", "GET", 200, False),
            ("metrics", "/metrics", own, "1.1", "GET", 200, True),
            ("summary", "/api/summary", own, "1.1", "GET", 200, True),
            ("csv export", "/api/reports?format=csv", own, "1.1", "GET", 200, True),
            ("json export", "/api/reports?format=json", own, "1.1", "GET", 200, True),
            ("HTTP/1.0 export", "/api/reports?format=csv", own, "1.0", "GET", 200, True),
            ("bad filter", "/api/summary?limit=1", own, "1.1", "GET", 400, True),
            ("unknown path", "/nope", own, "1.1", "GET", 404, False),
            ("other method", "/healthz", own, "1.1", "DELETE", 405, False),
            ("foreign host", "/api/summary", "evil.example", "1.1", "GET", 421, True),
        ]
        for name, target, host, version, method, want, api in cases:
            with self.subTest(name):
                status, headers, _ = raw_request(port, target, host, version, method=method)
                self.assertEqual(status, want)
                self.assertEqual(headers.get("content-security-policy"), CSP)
                self.assertEqual(headers.get("x-content-type-options"), "nosniff")
                self.assertEqual(headers.get("x-frame-options"), "DENY")
                self.assertEqual(headers.get("referrer-policy"), "no-referrer")
                if api:
                    self.assertEqual(headers.get("cache-control"), "no-store")

    def test_page_needs_nothing_the_policy_forbids(self):
        """No inline script, style or event handler, nothing from another origin."""
        status, _, page = raw_request(self.server.admin_port, "/", "127.0.0.1:%d" % self.server.admin_port)
        self.assertEqual(status, 200)
        html = page.decode()
        scripts = re.findall(r"<script\b[^>]*>(.*?)</script>", html, re.S | re.I)
        self.assertTrue(scripts)
        self.assertEqual([s for s in scripts if s.strip()], [], "inline script")
        self.assertNotRegex(html, r"(?i)<script(?![^>]*\bsrc=)[^>]*>")
        self.assertNotRegex(html, r"(?i)<style\b")
        self.assertNotRegex(html, r"(?i)\sstyle\s*=")
        self.assertNotRegex(html, r"(?i)\son[a-z]+\s*=")
        # Relative paths only: no scheme (data: included), no other host.
        for ref in re.findall(r'(?:src|href)="([^"]*)"', html):
            with self.subTest(ref):
                self.assertRegex(ref, r"^(\./)?[A-Za-z0-9_/.-]+(\?[A-Za-z0-9_=&.-]*)?$")
                self.assertNotIn("//", ref)


class AuthOff(ServerTest):
    def test_everything_open_without_a_password_file(self):
        port = self.server.admin_port
        for path in ("/", "/api/summary", "/api/reports?format=csv", "/metrics", "/healthz"):
            for header in ((), ("Authorization: " + basic_auth("alice", "whatever"),)):
                with self.subTest(path, header=bool(header)):
                    status, headers, _ = raw_request(port, path, "127.0.0.1:%d" % port, headers=header)
                    self.assertEqual(status, 200)
                    self.assertNotIn("www-authenticate", headers)


class PasswordServer(ServerTest):
    """A server with --admin-auth over a file that `passwd` wrote (alice and bob)."""

    @classmethod
    def setUpClass(cls):
        cls.files = tempfile.mkdtemp(prefix="palvex-admin-auth-")
        cls.password_file = os.path.join(cls.files, "admins")
        for user, password in (("alice", PASSWORD), ("bob", BOB_PASSWORD)):
            r = passwd(cls.password_file, user, password + "\n")
            assert r.returncode == 0, r.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.files, ignore_errors=True)

    def server_args(self):
        return ["--admin-auth", self.password_file]

    def server_options(self):
        return {"admin_auth": ("alice", PASSWORD)}


class AuthOn(PasswordServer):
    def test_credentials_table(self):
        port = self.server.admin_port
        own = "127.0.0.1:%d" % port
        right = basic_auth("alice", PASSWORD)
        refused = [
            ("no header", None),
            ("wrong password", basic_auth("alice", "wrong")),
            ("password with a space more", basic_auth("alice", PASSWORD + " ")),
            ("unknown user", basic_auth("mallory", PASSWORD)),
            ("bob's password for alice", basic_auth("alice", BOB_PASSWORD)),
            ("user case changed", basic_auth("Alice", PASSWORD)),
            ("another scheme", "Bearer " + right.split()[1]),
            ("not base64", "Basic !!!"),
            ("no colon", "Basic " + base64.b64encode(("alice" + PASSWORD).encode()).decode()),
            ("empty", "Basic "),
        ]
        accepted = [
            ("alice", right),
            ("bob", basic_auth("bob", BOB_PASSWORD)),
            ("scheme in lower case", "basic " + right.split()[1]),
        ]
        paths = {"/": 200, "/api/summary": 200, "/api/reports?format=csv": 200, "/metrics": 200, "/nope": 404}
        for name, header in refused:
            for path in paths:
                with self.subTest(name, path=path):
                    status, headers, body = raw_request(
                        port, path, own, headers=["Authorization: " + header] if header else [])
                    self.assertEqual(status, 401)
                    self.assertEqual(headers.get("www-authenticate"), 'Basic realm="palvex"')
                    self.assertEqual(headers.get("content-security-policy"), CSP)
                    self.assertEqual(body, b"authentication required\n")
        for name, header in accepted:
            for path, want in paths.items():
                with self.subTest(name, path=path):
                    self.assertEqual(raw_request(port, path, own, headers=["Authorization: " + header])[0], want)
        # Load balancers probe health without a password; it says only up or down.
        self.assertEqual(raw_request(port, "/healthz", own)[:3:2], (200, b"ok\n"))
        # The harness's own reads go through with alice's credentials.
        self.assertEqual(self.server.reports(), [])

    def test_each_request_of_a_connection_is_checked(self):
        """A connection that passed once is not let through with a wrong credential later."""
        port = self.server.admin_port
        s = socket.create_connection(("127.0.0.1", port), timeout=15)
        replies = b""
        sequence = [(basic_auth("alice", PASSWORD), 200), (basic_auth("alice", "wrong"), 401), (None, 401),
                    (basic_auth("alice", PASSWORD), 200), (basic_auth("bob", BOB_PASSWORD), 200),
                    (basic_auth("bob", PASSWORD), 401)]
        responses = Responses(s)
        for header, want in sequence:
            s.sendall(get("/api/summary", host="127.0.0.1:%d" % port,
                          headers=["Authorization: " + header] if header else []))
            status, _, body = responses.next()
            replies += body
            self.assertEqual(status, want, header)
        s.close()
        self.assertIn(b'"total":0', replies)

    def test_password_guessing_is_bounded(self):
        """A crowd of guesses waits for at most 16 checks at once; the rest are answered
        busy at once, while health and a known credential still get through."""
        port = self.server.admin_port
        own = "127.0.0.1:%d" % port
        self.assertEqual(self.server.admin_get("/api/summary")[0], 200)  # alice's credential known
        results = []

        def guess(n):
            results.append(raw_request(port, "/api/summary", own,
                                       headers=["Authorization: " + basic_auth("alice", "guess%d" % n)]))

        threads = [threading.Thread(target=guess, args=(n,)) for n in range(48)]
        for t in threads:
            t.start()
        during = [self.server.admin_get("/api/summary")[0], self.server.admin_get("/healthz")[0]]
        for t in threads:
            t.join()
        statuses = sorted(r[0] for r in results)
        self.assertEqual(set(statuses), {401, 503}, statuses)
        self.assertGreaterEqual(statuses.count(503), 48 - 16 - 2, statuses)
        for status, headers, body in results:
            if status == 503:
                self.assertEqual((headers.get("retry-after"), body), ("1", b"busy\n"))
        self.assertEqual(during, [200, 200])

    def test_a_guessing_address_leaves_checks_for_others(self):
        """Guesses from 127.0.0.2 on many connections at once, for as long as the test
        lasts, keep every check they may have busy (some are answered busy); meanwhile bob,
        whose credential this server has never checked, gets in from 127.0.0.1 each time.
        The scheme's spelling makes each of his headers new, so each is hashed."""
        port = self.server.admin_port
        own = "127.0.0.1:%d" % port
        stop = threading.Event()
        guessed = []

        def guess(n):
            end = time.monotonic() + 60
            i = 0
            while not stop.is_set() and time.monotonic() < end:
                i += 1
                guessed.append(raw_request(port, "/api/summary", own, source="127.0.0.2", headers=[
                    "Authorization: " + basic_auth("alice", "guess%d-%d" % (n, i))])[0])
                if guessed[-1] == 503:
                    time.sleep(0.01)

        threads = [threading.Thread(target=guess, args=(n,)) for n in range(32)]
        for t in threads:
            t.start()
        try:
            deadline = time.monotonic() + 30
            while 503 not in guessed and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertIn(503, guessed, "the guesses never filled the checks")
            token = basic_auth("bob", BOB_PASSWORD).split()[1]
            answers = [raw_request(port, "/api/summary", own, headers=["Authorization: %s %s" % (scheme, token)])[0]
                       for scheme in ("Basic", "basic", "BASIC")]
        finally:
            stop.set()
            for t in threads:
                t.join()
        self.assertEqual(answers, [200, 200, 200])
        self.assertEqual(set(guessed), {401, 503})

    def test_warning_for_a_file_anyone_may_read(self):
        """The group may read it (a service reads it through its group); anyone may not."""
        self.assertNotIn("warning", self.server.log())
        for mode, warned in ((0o640, False), (0o604, True)):
            with self.subTest(oct(mode)):
                copy = os.path.join(self.files, "admins-%o" % mode)
                shutil.copyfile(self.password_file, copy)
                os.chmod(copy, mode)
                with Server(extra_args=["--admin-auth", copy]) as other:
                    self.assertEqual(other.admin_get("/healthz")[0], 200)
                    log = other.log()
                self.assertEqual("warning: --admin-auth: '%s' can be read or changed by any user" % copy in log,
                                 warned, log)

    def test_no_password_or_hash_in_the_log(self):
        port = self.server.admin_port
        for header in (basic_auth("alice", PASSWORD), basic_auth("alice", "a guess"),
                       basic_auth("bob", BOB_PASSWORD)):
            raw_request(port, "/api/summary", "127.0.0.1:%d" % port, headers=["Authorization: " + header])
        log = self.server.log()
        with open(self.password_file) as f:
            secrets = [line.split("$")[-1] for line in f.read().split()] + [
                PASSWORD, BOB_PASSWORD, "a guess", basic_auth("alice", PASSWORD).split()[1]]
        for secret in secrets:
            self.assertNotIn(secret, log)


class AdminTls(PasswordServer):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        make_certificates(cls.files)
        cls.client = ssl.create_default_context(cafile=os.path.join(cls.files, "ca.crt"))

    def server_args(self):
        return super().server_args() + ["--admin-tls-cert", os.path.join(self.files, "server.crt"),
                                        "--admin-tls-key", os.path.join(self.files, "server.key")]

    def server_options(self):
        return dict(super().server_options(), admin_tls=self.client)

    def test_served_over_tls(self):
        self.assertEqual(self.server.admin_get("/healthz")[0], 200)
        self.assertEqual(self.server.admin_get("/api/summary")[0], 200)
        self.assertEqual(self.server.admin_get("/api/summary", headers={})[0], 401)
        self.assertIn("admin speaks TLS", self.server.log())
        self.assertNotIn("plain HTTP", self.server.log())
        # The ingest address stays as it was.
        self.assertEqual(raw_request(self.server.ingest_port, report_target(), "127.0.0.1")[0], 200)

    def test_versions_and_ciphers(self):
        def context(maximum=None, ciphers=None):
            c = ssl.create_default_context(cafile=os.path.join(self.files, "ca.crt"))
            if maximum:
                c.maximum_version = maximum
            if ciphers:
                c.set_ciphers(ciphers)
            return c

        cases = [
            ("TLS 1.3", context(), True),
            ("TLS 1.2, ECDHE with AES-GCM", context(ssl.TLSVersion.TLSv1_2, "ECDHE-RSA-AES128-GCM-SHA256"), True),
            ("TLS 1.2, ECDHE with ChaCha20", context(ssl.TLSVersion.TLSv1_2, "ECDHE-RSA-CHACHA20-POLY1305"), True),
            ("TLS 1.2, RSA key exchange", context(ssl.TLSVersion.TLSv1_2, "AES128-GCM-SHA256"), False),
            ("TLS 1.2, ECDHE with CBC", context(ssl.TLSVersion.TLSv1_2, "ECDHE-RSA-AES128-SHA256"), False),
        ]
        for name, c, ok in cases:
            with self.subTest(name):
                s = socket.create_connection(("127.0.0.1", self.server.admin_port), timeout=10)
                try:
                    if ok:
                        t = c.wrap_socket(s, server_hostname="localhost")
                        t.close()
                    else:
                        with self.assertRaises(ssl.SSLError):
                            c.wrap_socket(s, server_hostname="localhost")
                finally:
                    s.close()

    def test_plain_http_gets_no_answer(self):
        s = socket.create_connection(("127.0.0.1", self.server.admin_port), timeout=10)
        s.sendall(get("/api/summary", host="127.0.0.1:%d" % self.server.admin_port,
                      headers=["Authorization: " + basic_auth("alice", PASSWORD)]))
        data = read_until_closed(s)
        s.close()
        self.assertNotIn(b"HTTP/1", data)

    def test_http10_export_ends_with_close_notify(self):
        """Over TLS the end of an HTTP/1.0 export is a close_notify: Python's ssl raises
        on a connection that ends without one."""
        raw_request(self.server.ingest_port, report_target(), "127.0.0.1")
        status, headers, body = raw_request(
            self.server.admin_port, "/api/reports?format=csv", "localhost:%d" % self.server.admin_port, "1.0",
            headers=["Authorization: " + basic_auth("alice", PASSWORD)], tls=self.client)
        self.assertEqual(status, 200)
        self.assertEqual(body.splitlines()[-1], b"#palvex-export-complete,1")
        self.assertEqual(headers.get("content-security-policy"), CSP)


if __name__ == "__main__":
    unittest.main()
