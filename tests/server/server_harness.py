"""Helpers for the palvex-server tests: start the real program on loopback ports chosen
by the system, talk raw HTTP to it, read what it stored through the admin API.

The program comes from PALVEX_SERVER_BIN (set by CTest). The report URLs, psql and the
databases of one test on a PostgreSQL cluster come from heavy_harness, the one place of
each."""
import base64
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import heavy_harness
from heavy_harness import REPORT_PATH, psql  # noqa: F401 (the tests take them from here)

SERVER_BIN = os.environ.get("PALVEX_SERVER_BIN", "")
# PALVEX_TEST_STORE: unset or "sqlite" gives every server started without an explicit
# store a fresh SQLite file; a postgresql:// URI of a cluster's maintenance database (as
# tools/pg-cluster.sh prints it) gives it a new database on that cluster, dropped again
# when the server stops.
_TEST_STORE = os.environ.get("PALVEX_TEST_STORE", "")
PG_URI = _TEST_STORE if _TEST_STORE.startswith(("postgresql://", "postgres://")) else ""


def report_query(machine_id="00ab0f0123456789abcdef0123456789", game_id=3, source_id=7, oper_type=1,
                 oper_id=2, result=0, oper_time=4, error_code=0):
    """The query exactly as the plug-in writes it (43 parameters in order), with values
    these tests default to."""
    return heavy_harness.report_query(oper_id, game_id=game_id, source_id=source_id, oper_type=oper_type,
                                      result=result, error_code=error_code, oper_time=oper_time,
                                      machine=machine_id)


def report_target(**fields):
    return REPORT_PATH + "?" + report_query(**fields)


# Turns a store back into what the first release kept: the reports table with its two
# indexes of then, no aggregates and no schema version.
FIRST_RELEASE_SQL = """
DROP TABLE IF EXISTS agg_counts;
DROP TABLE IF EXISTS agg_errors;
DROP TABLE IF EXISTS agg_machines;
DROP TABLE IF EXISTS palvex_meta;
DROP INDEX IF EXISTS reports_game_id;
CREATE INDEX IF NOT EXISTS reports_game_received ON reports (game_id, received_us);
"""


class Server:
    """One palvex-server process in its own temporary folder; stops itself on exit."""

    def __init__(self, store=None, extra_args=(), workdir=None, admin_auth=None, admin_tls=None):
        """admin_auth: (user, password) sent on every admin request (the server needs
        --admin-auth among extra_args); admin_tls: an ssl.SSLContext for an admin address
        that speaks TLS."""
        if not SERVER_BIN or not os.path.exists(SERVER_BIN):
            raise RuntimeError("PALVEX_SERVER_BIN does not name the built palvex-server")
        self.own_dir = workdir is None
        self.dir = workdir or tempfile.mkdtemp(prefix="palvex-server-test-")
        self.db_path = os.path.join(self.dir, "reports.db")
        self.pg = store is None and bool(PG_URI)
        self.store = store or (PG_URI if self.pg else "sqlite:" + self.db_path)
        self.args = [SERVER_BIN, "--listen", "127.0.0.1:0", "--admin", "127.0.0.1:0", "--store", self.store,
                     *extra_args]
        self.proc = None
        self.ingest_port = self.admin_port = None
        self.admin_auth = admin_auth
        self.admin_tls = admin_tls

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()
        if self.own_dir:
            shutil.rmtree(self.dir, ignore_errors=True)

    def start(self):
        if self.pg and self.store == PG_URI:
            # A database of its own on the cluster.
            self.store = heavy_harness.new_store(self.dir, "server")
            self.pg_name = urllib.parse.urlsplit(self.store).path.lstrip("/")
            self.args[self.args.index("--store") + 1] = self.store
        self.stderr = open(os.path.join(self.dir, "server.err"), "w+")
        self._launch()

    def _launch(self, timeout=10):
        """Starts the program (heavy_harness.launch: its output to server.out, its error
        output to server.err) and takes the ports it listens on."""
        self.ingest_port = self.admin_port = None
        self.out = open(os.path.join(self.dir, "server.out"), "ab")
        try:
            self.proc, found, self._reader = heavy_harness.launch(self.args, self.out, timeout, cwd=self.dir,
                                                                  stderr=self.stderr)
        except RuntimeError as e:
            self.out.close()
            raise RuntimeError("server did not start (%s): %s" % (e, self.log()))
        self.ingest_port = found["ingest"][1]
        self.admin_port = found["admin"][1]

    def _close_output(self):
        """After the process ended: its output copied to the end, the file closed."""
        self._reader.join(5)
        self.proc.stdout.close()
        self.out.close()

    def stop(self, sig_term=True):
        if self.proc and self.proc.poll() is None:
            if sig_term:
                self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        if self.proc and not self.out.closed:
            self._close_output()
        if self.proc and not self.stderr.closed:
            self.log_text = self.log()
            self.stderr.close()
        if self.pg and self.store != PG_URI:
            heavy_harness.drop_store(self.store)
            self.store = PG_URI
        return self.proc.returncode if self.proc else None

    def log(self):
        if self.stderr.closed:
            return self.log_text
        self.stderr.flush()
        self.stderr.seek(0)
        return self.stderr.read()

    def insert(self, rows):
        """Fixture rows straight into the store, as tuples (received_us, machine_id or None,
        game, source, oper_type, oper_id, result, error_code, oper_time).

        The aggregates count rows as they are committed, so rows added behind the server's
        back are brought in the way a store of the first release is: the server is stopped,
        the store turned back into a first-release store (only the reports table and its
        indexes of then), the rows added, and the server started again on it, which
        upgrades it before it listens. Ports change; the store and its reports stay."""
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self._close_output()
        columns = ("received_us, machine_id, game_id, source_id, oper_type, oper_id, result, error_code, "
                   "oper_time")
        if self.pg:
            text = "".join("\t".join("\\N" if v is None else str(v) for v in row) + "\n" for row in rows)
            psql(self.store, "-c", FIRST_RELEASE_SQL.replace("\n", " "))
            psql(self.store, "-c", "COPY reports (%s) FROM STDIN" % columns, stdin=text)
        else:
            import sqlite3
            con = sqlite3.connect(self.db_path, timeout=10)
            con.executescript(FIRST_RELEASE_SQL)
            with con:
                con.executemany("INSERT INTO reports (%s) VALUES (?,?,?,?,?,?,?,?,?)" % columns, rows)
            con.close()
        self._launch(timeout=60)

    # --- admin side -------------------------------------------------------------
    def admin_get(self, path, headers=None):
        """(status, headers, body bytes) of a GET on the admin address. `headers` (a dict)
        are sent as given; without them the server's admin_auth credentials are sent."""
        scheme = "https" if self.admin_tls else "http"
        request = urllib.request.Request("%s://127.0.0.1:%d%s" % (scheme, self.admin_port, path))
        if headers is None:
            headers = {"Authorization": basic_auth(*self.admin_auth)} if self.admin_auth else {}
        for name, value in headers.items():
            request.add_header(name, value)
        try:
            with urllib.request.urlopen(request, timeout=30, context=self.admin_tls) as r:
                return r.status, dict(r.headers), r.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def reports(self, query=""):
        status, _, body = self.admin_get("/api/reports?format=json" + ("&" + query if query else ""))
        assert status == 200, (status, body)
        return json.loads(body)

    def metrics(self):
        status, _, body = self.admin_get("/metrics")
        assert status == 200
        values = {}
        for line in body.decode().splitlines():
            if line and not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                values[name] = float(value)
        return values

    def refused(self, reason):
        return self.metrics()['palvex_requests_refused_total{reason="%s"}' % reason]

    def healthy(self):
        return self.admin_get("/healthz")[0] == 200

    # --- ingest side ------------------------------------------------------------
    def connect(self, tls_context=None):
        s = socket.create_connection(("127.0.0.1", self.ingest_port), timeout=15)
        if tls_context is not None:
            s = tls_context.wrap_socket(s, server_hostname="localhost")
        return s


class ServerTest(unittest.TestCase):
    """A test class whose every test gets a server of its own (self.server, started with
    server_args()) and ends by stopping it: the server must exit 0 on SIGTERM."""

    def server_args(self):
        return ()

    def server_options(self):
        """More keyword arguments of Server (admin_auth, admin_tls)."""
        return {}

    def setUp(self):
        self.server = Server(extra_args=self.server_args(), **self.server_options())
        self.server.start()

    def tearDown(self):
        self.assertEqual(self.server.stop(), 0, self.server.log())
        self.server.__exit__()


class Responses:
    """Reads HTTP responses one after another from a socket (keep-alive, pipelining)."""

    def __init__(self, sock):
        self.sock = sock
        self.data = b""

    def next(self):
        """(status, headers with lower-case names, body). Raises ConnectionError when the
        peer closes before a whole response."""
        while b"\r\n\r\n" not in self.data:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed before a response; got %r" % self.data)
            self.data += chunk
        head, rest = self.data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        headers = {}
        for line in lines[1:]:
            k, v = line.split(":", 1)
            headers[k.strip().lower()] = v.strip()
        length = int(headers.get("content-length", "0"))
        while len(rest) < length:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed inside the body")
            rest += chunk
        self.data = rest[length:]
        return status, headers, rest[:length]


def read_response(sock):
    return Responses(sock).next()


def read_until_closed(sock):
    """Every byte the peer sends until it closes (or resets) the connection."""
    data = b""
    try:
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                break
            data += chunk
    except ConnectionResetError:
        pass
    return data


def is_closed(sock, wait=5.0):
    """True when the peer closes the connection within `wait` seconds."""
    sock.settimeout(wait)
    try:
        return sock.recv(1) == b""
    except (ConnectionResetError, ssl.SSLError):
        return True
    except socket.timeout:
        return False


def exchange(server, raw, tls_context=None):
    """Sends raw bytes on a new connection; returns (status, headers, closed after)."""
    s = server.connect(tls_context)
    try:
        s.sendall(raw)
        status, headers, _ = read_response(s)
        closed = is_closed(s, 0.5)
        return status, headers, closed
    finally:
        s.close()


def basic_auth(user, password):
    """An "Authorization" header value for HTTP Basic authentication."""
    return "Basic " + base64.b64encode(("%s:%s" % (user, password)).encode()).decode()


def get(target, version="1.1", headers=(), method="GET", host="127.0.0.1"):
    """The bytes of a request; host=None sends no Host line."""
    lines = ["%s %s HTTP/%s" % (method, target, version), *(["Host: " + host] if host else []), *headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def wait_until(predicate, timeout=10.0, step=0.05):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()
