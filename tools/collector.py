#!/usr/bin/env python3
"""Local report collector: a loopback HTTP server that stands in for the statistics
server while Palvex.dll is tried out or tested.

Every request is recorded, before it is answered, as one JSON line (request line,
headers in arrival order, peer, time, decoded report) and each report is printed
decoded into named fields. It answers in one of five ways:

  (default)        200 at once
  --delay-ms N     200 after N milliseconds
  --stall          read the request, then never answer (until the collector stops)
  --status CODE    answer CODE instead of 200 (for example 500)
  --reset          read the request, then close the connection with a TCP reset

Bytes that cannot start an HTTP request (a TLS handshake sent to the plain collector,
for one) are recorded as they came and answered at once with 400 and a close, as a
web server does, whatever the answer mode.

It always stops by itself: after --exit-after-idle SECONDS without a new request
(counted from the start while none came) and in any case after --max-seconds; also
on SIGTERM or SIGINT. Once it listens it prints "collector: listening on HOST:PORT"
and, with --ready-file, writes the port number into that file, so scripts can wait
for either instead of sleeping.

The plug-in always reports to port 80 of its built-in host (443 for a build made with
PALVEX_REPORT_HTTPS=ON), so --host and --port are only for the collector's own tests
(--port 0 takes any free port; the ready file tells which).

--tls-cert FILE --tls-key FILE: speak HTTPS instead (the certificate file may hold the
chain after the server's certificate), on port 443 unless --port says otherwise. Every
recorded request then carries the TLS version it came over ("tls"). A client that gives
up during the handshake, or right after it without sending a request (it rejected the
certificate, say), is not recorded but counted, and printed as "collector: TLS
handshake failed: ..." or "collector: TLS connection closed without a request: ...".

Standard library only.
"""

import argparse
import json
import os
import signal
import socket
import ssl
import struct
import sys
import threading
import time

REPORT_PATH = "/cgi-bin/pcgame_stat_oss_vrek_no_skey"

# The report's meaningful fields, in the order they are printed.
NAMED_FIELDS = (
    ("op_type", "field26"),
    ("op_id", "field27"),
    ("game_id", "field19"),
    ("time", "field29"),
    ("result", "field28"),
    ("error", "field30"),
    ("source", "field22"),
    ("machine", "field12"),
)

MAX_HEAD = 64 * 1024      # a request head larger than this is cut off and recorded as is
READ_TIMEOUT = 30.0       # a client that sends nothing for this long is dropped

REASONS = {200: "OK", 204: "No Content", 301: "Moved Permanently", 400: "Bad Request",
           403: "Forbidden", 404: "Not Found", 500: "Internal Server Error",
           502: "Bad Gateway", 503: "Service Unavailable"}


def parse_query(target):
    """Returns (path, [(key, value), ...]) with keys and values as sent (no unescaping:
    the plug-in escapes nothing, so what arrived is what the tests compare)."""
    path, sep, query = target.partition("?")
    pairs = []
    if sep:
        for item in query.split("&"):
            key, _, value = item.partition("=")
            pairs.append((key, value))
    return path, pairs


def decode_report(target):
    """The named fields of a report URL, or None when the target is not a report."""
    path, pairs = parse_query(target)
    if path != REPORT_PATH:
        return None
    values = dict(pairs)
    return {name: values.get(key) for name, key in NAMED_FIELDS}


def format_report(seq, report):
    parts = []
    for name, _ in NAMED_FIELDS:
        value = report[name]
        if value is None:
            value = "(missing)"
        elif value == "" and name == "machine":
            value = "(empty)"
        parts.append("%s=%s" % (name, value))
    return "report %d: %s" % (seq, " ".join(parts))


class Collector:
    def __init__(self, args):
        self.args = args
        self.lock = threading.Lock()
        self.seq = 0
        self.last_activity = time.monotonic()
        self.stopping = threading.Event()
        self.log = open(args.log, "a", encoding="utf-8") if args.log else None
        self.open_conns = set()
        self.tls = None
        self.tls_failures = 0
        if args.tls_cert:
            self.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self.tls.load_cert_chain(args.tls_cert, args.tls_key)

    # -- recording -------------------------------------------------------------

    def record(self, peer, head_bytes, complete, tls_version=None):
        text = head_bytes.decode("latin-1")
        lines = text.split("\r\n")
        request_line = lines[0]
        headers = []
        for line in lines[1:]:
            if not line:
                break
            name, _, value = line.partition(":")
            headers.append([name, value.strip()])
        fields = request_line.split(" ")
        target = fields[1] if len(fields) == 3 else ""
        report = decode_report(target) if target else None
        with self.lock:
            self.seq += 1
            seq = self.seq
            self.last_activity = time.monotonic()
            entry = {
                "seq": seq,
                "time": round(time.time(), 6),
                "peer": "%s:%d" % peer[:2],
                "complete": complete,
                "request_line": request_line,
                "headers": headers,
                "report": report,
                "answer": self.answer_name(),
            }
            if self.tls is not None:
                entry["tls"] = tls_version
            if self.log:
                self.log.write(json.dumps(entry) + "\n")
                self.log.flush()
            if report is not None:
                print(format_report(seq, report), flush=True)
            elif not self.args.quiet:
                # Escaped: a request line that is not text (a TLS handshake) stays one line.
                print("request %d: %s" % (seq, ascii(request_line)[1:-1]), flush=True)

    def answer_name(self):
        a = self.args
        if a.stall:
            return "stall"
        if a.reset:
            return "reset"
        if a.delay_ms:
            return "%d after %d ms" % (a.status, a.delay_ms)
        return str(a.status)

    # -- one connection --------------------------------------------------------

    def read_head(self, conn):
        data = b""
        while b"\r\n\r\n" not in data and len(data) < MAX_HEAD:
            chunk = conn.recv(4096)
            if not chunk:
                break
            data += chunk
            if not data[:1].isupper():
                return data, False  # not a request: no use waiting for its end
        end = data.find(b"\r\n\r\n")
        if end < 0:
            return data, False
        return data[:end + 4], True

    def handshake(self, conn, peer):
        """The TLS side of a new connection, or None when the handshake failed."""
        try:
            tls_conn = self.tls.wrap_socket(conn, server_side=True)
        except (OSError, ssl.SSLError) as e:
            with self.lock:
                self.tls_failures += 1
            print("collector: TLS handshake failed: %s:%d: %s" % (peer[0], peer[1], e), flush=True)
            return None
        with self.lock:
            self.open_conns.discard(conn)
            self.open_conns.add(tls_conn)
        return tls_conn

    def serve(self, conn, peer):
        try:
            conn.settimeout(READ_TIMEOUT)
            tls_version = None
            if self.tls is not None:
                wrapped = self.handshake(conn, peer)
                if wrapped is None:
                    return
                conn = wrapped
                tls_version = conn.version()
            try:
                head, complete = self.read_head(conn)
            except OSError:
                head = b""
            if not head:
                if tls_version is not None:
                    with self.lock:
                        self.tls_failures += 1
                    print("collector: TLS connection closed without a request: %s:%d" % peer[:2], flush=True)
                return
            self.record(peer, head, complete, tls_version)
            if not head[:1].isupper():
                try:
                    conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                except OSError:
                    pass
                return
            a = self.args
            if a.stall:
                # Hold the connection open and silent until the collector stops.
                self.stopping.wait()
                return
            if a.reset:
                # SO_LINGER with a zero timeout makes close() send RST, not FIN.
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            if a.delay_ms and self.stopping.wait(a.delay_ms / 1000.0):
                return
            reason = REASONS.get(a.status, "Status")
            body = b"" if a.status in (204, 304) else b"ok\n"
            answer = ("HTTP/1.0 %d %s\r\nContent-Type: text/plain\r\n"
                      "Content-Length: %d\r\nConnection: close\r\n\r\n"
                      % (a.status, reason, len(body))).encode("ascii") + body
            try:
                conn.sendall(answer)
            except OSError:
                pass
        finally:
            with self.lock:
                self.open_conns.discard(conn)
                self.last_activity = time.monotonic()
            try:
                conn.close()
            except OSError:
                pass

    # -- server ----------------------------------------------------------------

    def run(self):
        a = self.args
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            srv.bind((a.host, a.port))
        except OSError as e:
            print("collector: cannot listen on %s:%d: %s" % (a.host, a.port, e.strerror),
                  file=sys.stderr, flush=True)
            return 3
        srv.listen(64)
        srv.settimeout(0.2)
        port = srv.getsockname()[1]
        started = time.monotonic()
        self.last_activity = started
        print("collector: listening on %s:%d%s (answer: %s)"
              % (a.host, port, " with TLS" if self.tls else "", self.answer_name()), flush=True)
        if a.ready_file:
            tmp = a.ready_file + ".tmp"
            with open(tmp, "w") as f:
                f.write("%d\n" % port)
            os.replace(tmp, a.ready_file)

        why = "stopped"
        while not self.stopping.is_set():
            now = time.monotonic()
            if now - started >= a.max_seconds:
                why = "max-seconds reached"
                break
            if a.exit_after_idle is not None and now - self.last_activity >= a.exit_after_idle:
                why = "idle"
                break
            try:
                conn, peer = srv.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            with self.lock:
                self.open_conns.add(conn)
                self.last_activity = time.monotonic()
            threading.Thread(target=self.serve, args=(conn, peer), daemon=True).start()

        self.stopping.set()
        srv.close()
        # Stalled connections end with the collector: closing them is the answer.
        with self.lock:
            conns = list(self.open_conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        with self.lock:
            count = self.seq
            if self.log:
                self.log.close()
                self.log = None
        failures = ", %d TLS connection(s) without a request" % self.tls_failures if self.tls else ""
        print("collector: %s after %.1f s, %d request(s)%s"
              % (why, time.monotonic() - started, count, failures), flush=True)
        return 0


def main(argv=None):
    p = argparse.ArgumentParser(description="Loopback collector for Palvex reports.")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on (self-tests only)")
    p.add_argument("--port", type=int, default=None,
                   help="port to listen on (self-tests only; 0: any; default 80, with TLS 443)")
    p.add_argument("--log", help="append every request as one JSON line to this file")
    p.add_argument("--ready-file", help="write the listening port here once ready")
    p.add_argument("--quiet", action="store_true", help="print reports only, not other requests")
    mode = p.add_mutually_exclusive_group()
    mode.add_argument("--stall", action="store_true", help="never answer")
    mode.add_argument("--reset", action="store_true", help="reset the connection after the request")
    p.add_argument("--delay-ms", type=int, default=0, help="answer after this many milliseconds")
    p.add_argument("--status", type=int, default=200, help="status code of the answer")
    p.add_argument("--exit-after-idle", type=float, default=None, metavar="SECONDS",
                   help="stop after this long without a new request")
    p.add_argument("--max-seconds", type=float, default=600.0,
                   help="stop after this long in any case (default 600)")
    p.add_argument("--tls-cert", metavar="FILE", help="speak HTTPS with this certificate (PEM, chain after it)")
    p.add_argument("--tls-key", metavar="FILE", help="the certificate's private key (PEM)")
    args = p.parse_args(argv)
    if bool(args.tls_cert) != bool(args.tls_key):
        p.error("--tls-cert and --tls-key go together")
    if args.port is None:
        args.port = 443 if args.tls_cert else 80
    if not 100 <= args.status <= 999:
        p.error("--status must be a three-digit code")
    if args.delay_ms < 0:
        p.error("--delay-ms must not be negative")
    if (args.stall or args.reset) and (args.delay_ms or args.status != 200):
        p.error("--stall and --reset send no answer: --delay-ms/--status make no sense with them")

    try:
        collector = Collector(args)
    except (OSError, ssl.SSLError) as e:
        print("collector: cannot load the TLS certificate or key: %s" % e, file=sys.stderr, flush=True)
        return 3

    def on_signal(signum, frame):
        collector.stopping.set()
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    return collector.run()


if __name__ == "__main__":
    sys.exit(main())
