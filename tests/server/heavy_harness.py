"""Shared pieces of the palvex-server tests that drive a real server process.

  server_binary()            the program under test: $PALVEX_SERVER_BIN, else the usual build path
  new_store(workdir)         a fresh, empty store for one test, taken from $PALVEX_TEST_STORE:
                             unset or "sqlite" -> sqlite:WORKDIR/reports.db;
                             a postgresql:// URI (a cluster's maintenance database, as
                             tools/pg-cluster.sh prints it) -> a new database on that
                             cluster, dropped again by drop_store()
  launch(args, log)          palvex-server started and waited for until it printed both
                             listening lines: the one way every test (and the end-to-end
                             driver) starts the program
  Server(binary, store)      one server process on loopback ports chosen by the kernel;
                             .ingest / .admin are the (host, port) it printed at start
  report_query(...)          the report query exactly as the plug-in writes it: the one
  report_target(...)         builder of report URLs for every test (the server's, the
                             end-to-end checks'), written here independently of the
                             plug-in's own wire table; report_target adds the path
  psql(uri, args...)         psql against a database, its output; new_store/drop_store
                             make and drop a database of one test on the cluster
  Client                     a small HTTP client over a raw socket: HTTP/1.0 one request
                             per connection (as WinINet sends reports) or HTTP/1.1 keep-alive
  stored_reports(admin)      every stored report, from /api/reports?format=json
  conclude(checks, work)     the verdict: the work folder removed when every check passed

Standard library only (psql, from Debian's postgresql-client, for PostgreSQL stores).
"""

import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

REPORT_PATH = "/cgi-bin/pcgame_stat_oss_vrek_no_skey"

# The report URL as the plug-in writes it: 43 parameters in this order.
QUERY_FORMAT = (
    "billType=10&fieldCount=41"
    "&field1=-1&field2=-1&field3=-1&field4=-1&field5=-1&field6=-1&field7=-1&field8=-1"
    "&field9=-1&field10=-1&field11=-1&field12={machine}&field13=-1&field14=-1&field15=-1"
    "&field16=-1&field17=-1&field18=-1&field19={game_id}&field20=-1&field21=-1"
    "&field22={source_id}&field23=-1&field24=40018&field25=2015032501&field26={oper_type}"
    "&field27={oper_id}&field28={result}&field29={oper_time}&field30={error_code}&field31=-1"
    "&field32=-1&field33=&field34=&field35=-1&field36=-1&field37=-1&field38=-1"
    "&field39=-1&field40=-1&field41=-1"
)

REPORT_KEYS = ("machine_id", "game_id", "source_id", "oper_type", "oper_id", "result",
               "error_code", "oper_time")


def report_query(oper_id, game_id=2001, source_id=7, oper_type=1, result=0, error_code=0,
                 oper_time=1718000000, machine=""):
    return QUERY_FORMAT.format(
        machine=machine, game_id=game_id, source_id=source_id, oper_type=oper_type,
        oper_id=oper_id, result=result, oper_time=oper_time, error_code=error_code)


def report_target(oper_id, **fields):
    return REPORT_PATH + "?" + report_query(oper_id, **fields)


def log(*args):
    print(*args, flush=True)


# ---- the program and its store ----------------------------------------------------

def server_binary(argv_value=None):
    for candidate in (argv_value, os.environ.get("PALVEX_SERVER_BIN"),
                      os.path.join(ROOT, "build", "server", "server", "palvex-server")):
        if candidate and os.path.isfile(candidate) and os.access(candidate, os.X_OK):
            return os.path.abspath(candidate)
    raise SystemExit("palvex-server not found: set PALVEX_SERVER_BIN or build it "
                     "(cmake -S . -B build/server -DPALVEX_SERVER=ON)")


def store_kind():
    value = os.environ.get("PALVEX_TEST_STORE", "") or "sqlite"
    if value == "sqlite":
        return "sqlite"
    if value.startswith(("postgresql://", "postgres://")):
        return "postgresql"
    raise SystemExit("PALVEX_TEST_STORE must be 'sqlite' or a postgresql:// URI, not %r" % value)


def _with_database(uri, name):
    parts = urllib.parse.urlsplit(uri)
    return urllib.parse.urlunsplit(parts._replace(path="/" + name))


def psql(uri, *args, stdin=None):
    """psql against the database URI with ARGS (STDIN, when given, as its input); its
    output. It stops at the first error, which raises RuntimeError. PALVEX_PSQL names
    another psql."""
    done = subprocess.run([os.environ.get("PALVEX_PSQL", "psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1",
                           "-d", uri, *args], input=stdin, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise RuntimeError("psql failed: %s" % done.stderr.strip())
    return done.stdout


def new_store(workdir, name="reports"):
    """A store no other test uses, for --store."""
    if store_kind() == "sqlite":
        return "sqlite:" + os.path.join(os.path.abspath(workdir), name + ".db")
    base = os.environ["PALVEX_TEST_STORE"]
    database = "t_%s_%s" % (re.sub(r"[^a-z0-9]", "_", name.lower())[:20], secrets.token_hex(4))
    psql(base, "-c", 'CREATE DATABASE "%s"' % database)
    return _with_database(base, database)


def drop_store(store):
    if not store.startswith(("postgresql://", "postgres://")):
        return
    database = urllib.parse.urlsplit(store).path.lstrip("/")
    if not re.fullmatch(r"t_[a-z0-9_]+", database):
        return
    base = os.environ["PALVEX_TEST_STORE"]
    try:
        psql(base, "-c", 'DROP DATABASE IF EXISTS "%s" WITH (FORCE)' % database)
    except (RuntimeError, subprocess.TimeoutExpired) as e:
        log("note: could not drop %s: %s" % (database, e))


# ---- a server process ---------------------------------------------------------------

LISTEN_RE = re.compile(r"palvex-server: (ingest|admin) listening on ([0-9.]+):([0-9]+)")


def launch(args, log_file, timeout, cwd=None, stderr=None):
    """Starts palvex-server (ARGS, the program first) and waits until it printed both
    listening lines. Returns (process, {"ingest": (host, port), "admin": (host, port)},
    the thread that copies its output to LOG_FILE, a binary file, as it comes). Its error
    output goes to STDERR (default LOG_FILE). Raises RuntimeError when it exits first or
    TIMEOUT seconds pass (then it is killed)."""
    proc = subprocess.Popen(args, cwd=cwd, stdout=subprocess.PIPE, stderr=stderr or log_file,
                            stdin=subprocess.DEVNULL)
    found = {}

    def reader():
        for raw in proc.stdout:
            log_file.write(raw)
            log_file.flush()
            m = LISTEN_RE.search(raw.decode("utf-8", "replace"))
            if m:
                found[m.group(1)] = (m.group(2), int(m.group(3)))

    thread = threading.Thread(target=reader, daemon=True)
    thread.start()
    deadline = time.monotonic() + timeout
    while len(found) < 2:
        if proc.poll() is not None:
            thread.join(5)
            raise RuntimeError("palvex-server exited with %d at start" % proc.returncode)
        if time.monotonic() > deadline:
            proc.kill()
            proc.wait()
            thread.join(5)
            raise RuntimeError("palvex-server did not print its listening lines within %.0f s" % timeout)
        time.sleep(0.02)
    return proc, dict(found), thread


class Server:
    """palvex-server on 127.0.0.1:0 for both listeners (or the addresses given); output
    goes to a log file; waits until it printed both listening lines."""

    def __init__(self, binary, store, log_path, listen="127.0.0.1:0", admin="127.0.0.1:0",
                 extra=(), start_timeout=30.0, wrapper=()):
        self.binary = binary
        self.store = store
        self.log_path = log_path
        # wrapper: a command the server runs under (e.g. setpriv to run it as another user).
        self.args = list(wrapper) + [binary, "--listen", listen, "--admin", admin, "--store", store] + list(extra)
        self.ingest = None
        self.admin = None
        self.proc = None
        self._start(start_timeout)

    def _start(self, timeout):
        self.log_file = open(self.log_path, "ab")
        try:
            self.proc, found, self._reader = launch(self.args, self.log_file, timeout)
        except RuntimeError as e:
            self.log_file.close()
            self.proc = None
            raise RuntimeError("%s; see %s" % (e, self.log_path))
        self.ingest = found["ingest"]
        self.admin = found["admin"]

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def kill(self):
        """kill -9: no chance to commit or answer anything more."""
        if self.alive():
            self.proc.send_signal(signal.SIGKILL)
        self._reap()

    def stop(self, timeout=30.0):
        """SIGTERM; returns the exit code (the server commits what is queued, then exits 0)."""
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        return self._reap()

    def _reap(self):
        if self.proc is None:
            return None
        code = self.proc.wait()
        self._reader.join(5)
        self.log_file.close()
        return code


# ---- a small HTTP client -----------------------------------------------------------

class ConnectionLost(Exception):
    """No answer: refused, reset or closed before a complete status line and head."""


class Client:
    """One connection to (host, port). keep_alive=False: HTTP/1.0, a new connection per
    request; True: HTTP/1.1, the connection is reused while the server keeps it."""

    def __init__(self, addr, keep_alive, timeout=15.0):
        self.addr = addr
        self.keep_alive = keep_alive
        self.timeout = timeout
        self.sock = None
        self.buf = b""

    def close(self):
        if self.sock is not None:
            try:
                self.sock.close()
            except OSError:
                pass
        self.sock = None
        self.buf = b""

    def _connect(self):
        self.sock = socket.create_connection(self.addr, timeout=self.timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = b""

    def get(self, target):
        """Status code of GET target; raises ConnectionLost when no answer came."""
        try:
            if self.sock is None or not self.keep_alive:
                self.close()
                self._connect()
            host = "%s:%d" % self.addr
            if self.keep_alive:
                head = "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: Vemrix\r\n\r\n" % (target, host)
            else:
                head = ("GET %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: Vemrix\r\n"
                        "Connection: close\r\n\r\n" % (target, host))
            self.sock.sendall(head.encode("ascii"))
            status, headers, body = self._read_response()
        except (OSError, ValueError) as e:
            self.close()
            raise ConnectionLost(str(e))
        if not self.keep_alive or headers.get("connection", "").lower() == "close":
            self.close()
        return status, body

    def _read_until(self, marker):
        while marker not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionLost("closed by the server")
            self.buf += chunk

    def _read_response(self):
        self._read_until(b"\r\n\r\n")
        head, _, self.buf = self.buf.partition(b"\r\n\r\n")
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/"):
            raise ConnectionLost("bad status line %r" % lines[0])
        status = int(parts[1])
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        if "content-length" in headers:
            n = int(headers["content-length"])
            while len(self.buf) < n:
                chunk = self.sock.recv(65536)
                if not chunk:
                    raise ConnectionLost("closed inside the body")
                self.buf += chunk
            body, self.buf = self.buf[:n], self.buf[n:]
        elif headers.get("transfer-encoding", "").lower() == "chunked":
            body = b""
            while True:
                self._read_until(b"\r\n")
                size_line, _, self.buf = self.buf.partition(b"\r\n")
                size = int(size_line.split(b";")[0], 16)
                while len(self.buf) < size + 2:
                    chunk = self.sock.recv(65536)
                    if not chunk:
                        raise ConnectionLost("closed inside a chunk")
                    self.buf += chunk
                body += self.buf[:size]
                self.buf = self.buf[size + 2:]
                if size == 0:
                    break
        else:
            while True:  # body until the server closes
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.buf += chunk
            body, self.buf = self.buf, b""
            headers["connection"] = "close"
        return status, headers, body


def http_get(addr, target, timeout=60.0):
    c = Client(addr, keep_alive=False, timeout=timeout)
    try:
        return c.get(target)
    finally:
        c.close()


def stored_reports(admin, query=""):
    status, body = http_get(admin, "/api/reports?format=json" + query, timeout=300)
    if status != 200:
        raise RuntimeError("/api/reports answered %d: %r" % (status, body[:200]))
    return json.loads(body.decode("utf-8"))


def report_key(row):
    """What identifies a test report among the stored rows."""
    return (row["game_id"], row["oper_id"])


def fail(checks, ok, what, detail=""):
    """Prints one check line; returns ok. checks: a list that collects failures."""
    if ok:
        log("  ok    %s" % what)
    else:
        checks.append(what)
        log("  FAIL  %s%s" % (what, (": " + detail) if detail else ""))
    return ok


def finish(failures):
    if failures:
        log("%d check(s) failed" % len(failures))
        sys.exit(1)
    log("every check passed")
    sys.exit(0)


def conclude(checks, work):
    """Ends a test: its files are removed when every check passed and kept (and named)
    otherwise; exits 0 or 1."""
    if not checks:
        shutil.rmtree(work, ignore_errors=True)
    else:
        log("files kept in %s" % work)
    finish(checks)


# ---- load: several clients sending unique reports ------------------------------------

class Load:
    """Clients on their own threads, each sending reports with its own game id
    (game_base + n) and increasing oper ids, never the same report twice: a report whose
    answer is lost is not sent again. Half keep their connection alive (HTTP/1.1), half
    open one per report (HTTP/1.0, as WinINet sends). target() gives the ingest address
    to use, so a restarted server on a new port is followed."""

    def __init__(self, target, connections=6, game_base=7000, pause=0.0):
        self.target = target
        self.game_base = game_base
        self.pause = pause
        self.stop_flag = threading.Event()
        self.lock = threading.Lock()
        self.acked = set()        # (game_id, oper_id) answered 200
        self.refused = {}         # (game_id, oper_id) -> status other than 200
        self.unanswered = set()   # sent (at least partly) but no answer came
        self.threads = [threading.Thread(target=self._run, args=(n, n % 2 == 0), daemon=True)
                        for n in range(connections)]

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def stop(self):
        self.stop_flag.set()
        for t in self.threads:
            t.join(60)

    def acked_count(self):
        with self.lock:
            return len(self.acked)

    def _run(self, n, keep_alive):
        game_id = self.game_base + n
        oper_id = 0
        client = None
        addr = None
        while not self.stop_flag.is_set():
            current = self.target()
            if current is None:       # server down on purpose: wait for it
                time.sleep(0.01)
                continue
            if client is None or current != addr:
                if client is not None:
                    client.close()
                addr = current
                client = Client(addr, keep_alive, timeout=15.0)
            oper_id += 1
            key = (game_id, oper_id)
            try:
                status, _ = client.get(report_target(oper_id, game_id=game_id,
                                                     oper_type=1 + oper_id % 4,
                                                     result=oper_id % 3 - 1,
                                                     error_code=-(oper_id % 5)))
            except ConnectionLost:
                with self.lock:
                    self.unanswered.add(key)
                time.sleep(0.005)
                continue
            with self.lock:
                if status == 200:
                    self.acked.add(key)
                else:
                    self.refused[key] = status
            if self.pause:
                time.sleep(self.pause)
        if client is not None:
            client.close()


def check_stored(checks, rows, load, sent_game_ids, label=""):
    """Every acknowledged report stored, once, with the fields it was sent with; nothing
    stored that was not sent; refused ones (status != 200) not stored."""
    keys = [report_key(r) for r in rows if r["game_id"] in sent_game_ids]
    stored = set(keys)
    missing = load.acked - stored
    fail(checks, not missing, "%severy report answered 200 is stored (%d)" % (label, len(load.acked)),
         "%d missing, e.g. %s" % (len(missing), sorted(missing)[:5]))
    dupes = len(keys) - len(stored)
    fail(checks, dupes == 0, "%seach report stored once" % label, "%d duplicate rows" % dupes)
    sent = load.acked | load.unanswered | set(load.refused)
    extra = stored - sent
    fail(checks, not extra, "%snothing stored that was not sent" % label,
         "%d unknown, e.g. %s" % (len(extra), sorted(extra)[:5]))
    refused_stored = stored & set(load.refused)
    fail(checks, not refused_stored, "%sno refused report stored (%d refused)" % (label, len(load.refused)),
         "%d stored, e.g. %s" % (len(refused_stored), sorted(refused_stored)[:5]))
    wrong = []
    for r in rows:
        if r["game_id"] not in sent_game_ids:
            continue
        o = r["oper_id"]
        want = {"source_id": 7, "oper_type": 1 + o % 4, "result": o % 3 - 1,
                "error_code": -(o % 5), "oper_time": 1718000000, "machine_id": None}
        got = {k: r.get(k) for k in want}
        if got != want:
            wrong.append((report_key(r), got, want))
    fail(checks, not wrong, "%sstored fields equal the sent ones" % label,
         "%d differ, e.g. %s" % (len(wrong), wrong[:2]))
    return stored
