"""The ingest address over real sockets: every answer of the contract, what is stored,
HTTP/1.0 and keep-alive, the 8 KiB limits, request framings that are refused, the idle
cut, and the refusal counters."""
import itertools
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import (REPORT_PATH, Responses, ServerTest, exchange, get, is_closed,  # noqa: E402
                       report_query, report_target)

REASONS = ["bad_query", "not_found", "method_not_allowed", "uri_too_long", "headers_too_large",
           "idle_timeout", "store_unavailable", "bad_request", "too_many_connections"]


def line_of_length(n):
    """A request line of exactly n bytes (without CRLF) on the report path."""
    target = REPORT_PATH + "?"
    target += "a" * (n - len("GET ") - len(" HTTP/1.1") - len(target))
    return get(target)


def fields_of_length(n, target):
    """A request whose header lines (with CRLF) add up to exactly n bytes."""
    host = len("Host: 127.0.0.1\r\n")
    pad = n - host - len("X-Pad: \r\n")
    return get(target, headers=["X-Pad: " + "a" * pad])


class Ingest(ServerTest):
    def test_answers(self):
        ok = dict(status=200, reason=None)
        v = report_target  # a valid target with chosen values
        # (name, raw request, expected status, refusal reason, closed after?, stored fields or None)
        cases = [
            ("HTTP/1.0 as WinINet sends it", get(v(oper_id=1), "1.0", ["User-Agent: Palvex", "Accept: */*"]),
             200, None, True, dict(oper_id=1)),
            ("HTTP/1.1", get(v(oper_id=2, game_id=-5, error_code=-2147483648, result=2147483647)), 200, None,
             False, dict(oper_id=2, game_id=-5, error_code=-2147483648, result=2147483647)),
            ("HTTP/1.1 Connection: close", get(v(oper_id=3), headers=["Connection: close"]), 200, None, True,
             dict(oper_id=3)),
            ("HTTP/1.0 keep-alive", get(v(oper_id=4), "1.0", ["Connection: keep-alive"]), 200, None, False,
             dict(oper_id=4)),
            ("Content-Length: 0", get(v(oper_id=9), headers=["Content-Length: 0"]), 200, None, False,
             dict(oper_id=9)),
            ("no machine identifier", get(v(oper_id=5, machine_id="")), 200, None, False,
             dict(oper_id=5, machine_id=None)),
            ("no query", get(REPORT_PATH), 400, "bad_query", False, None),
            ("empty query", get(REPORT_PATH + "?"), 400, "bad_query", False, None),
            ("fields out of order", get(REPORT_PATH + "?" + report_query().replace("billType=10&fieldCount=41",
                                                                                  "fieldCount=41&billType=10")),
             400, "bad_query", False, None),
            ("uppercase machine identifier", get(v(machine_id="00AB0F0123456789ABCDEF0123456789")), 400,
             "bad_query", False, None),
            ("percent-encoded value", get(v().replace("field24=40018", "field24=%340018")), 400, "bad_query",
             False, None),
            ("extra parameter", get(v() + "&x=1"), 400, "bad_query", False, None),
            ("non-ASCII byte in the query", get(v().replace("field1=-1", "field1=\xe9")), 400, None, None, None),
            ("root", get("/"), 404, "not_found", False, None),
            ("other path with a valid query", get("/cgi-bin/other?" + report_query()), 404, "not_found", False, None),
            ("report path with a suffix", get(REPORT_PATH + "x?" + report_query()), 404, "not_found", False, None),
            ("report path with a slash", get(REPORT_PATH + "/?" + report_query()), 404, "not_found", False, None),
            ("POST", get(v(), method="POST", headers=["Content-Length: 0"]), 405, "method_not_allowed", False, None),
            ("HEAD", get(v(), method="HEAD"), 405, "method_not_allowed", False, None),
            ("PUT", get(v(), method="PUT", headers=["Content-Length: 0"]), 405, "method_not_allowed", False, None),
            ("POST elsewhere", get("/upload", method="POST", headers=["Content-Length: 0"]), 404, "not_found",
             False, None),
            ("not HTTP", b"HELLO THERE\r\n\r\n", 400, "bad_request", True, None),
            ("NUL in the target", get(v().replace("field1=-1", "field1=\x00")), 400, "bad_request", True, None),
            ("GET with a body", get(v(), headers=["Content-Length: 5"]) + b"hello", 400, "bad_request", True, None),
            ("request line of 8192 bytes", line_of_length(8192), 400, "bad_query", False, None),
            ("request line of 8193 bytes", line_of_length(8193), 414, "uri_too_long", True, None),
            ("request line of 64 KiB", line_of_length(65536), 414, "uri_too_long", True, None),
            # Still being sent when the answer goes: the answer must not be lost to a reset.
            ("request line of 4 MiB", line_of_length(4 << 20), 414, "uri_too_long", True, None),
            ("header fields of 8192 bytes", fields_of_length(8192, v(oper_id=6)), 200, None, False, dict(oper_id=6)),
            ("header fields of 8193 bytes", fields_of_length(8193, v(oper_id=7)), 431, "headers_too_large", True,
             None),
            ("header fields of 64 KiB", fields_of_length(65536, v(oper_id=8)), 431, "headers_too_large", True, None),
        ]
        before = self.server.metrics()
        expected_rows = []
        for name, raw, status, reason, closed, stored in cases:
            with self.subTest(name):
                got_status, headers, got_closed = exchange(self.server, raw)
                self.assertEqual(got_status, status)
                self.assertEqual(headers.get("content-length"), "0")
                if closed is not None:
                    self.assertEqual(got_closed, closed)
                if status == 405:
                    self.assertEqual(headers.get("allow"), "GET")
            if stored is not None:
                expected_rows.append(stored)
        after = self.server.metrics()

        # Counted by reason: one per refusal of that reason (cases without a fixed reason
        # are counted under whichever of the two 400 reasons applies).
        loose = sum(1 for c in cases if c[3] is None and c[2] != 200)
        for reason in REASONS:
            key = 'palvex_requests_refused_total{reason="%s"}' % reason
            want = sum(1 for c in cases if c[3] == reason)
            got = after[key] - before[key]
            if reason in ("bad_query", "bad_request"):
                self.assertGreaterEqual(got, want, reason)
            else:
                self.assertEqual(got, want, reason)
        both = sum(after['palvex_requests_refused_total{reason="%s"}' % r] - before[
            'palvex_requests_refused_total{reason="%s"}' % r] for r in ("bad_query", "bad_request"))
        self.assertEqual(both, sum(1 for c in cases if c[3] in ("bad_query", "bad_request")) + loose)
        self.assertEqual(after["palvex_reports_accepted_total"] - before["palvex_reports_accepted_total"],
                         len(expected_rows))

        # Stored: exactly the accepted reports, in order, with every value.
        rows = self.server.reports()
        self.assertEqual(len(rows), len(expected_rows))
        defaults = dict(machine_id="00ab0f0123456789abcdef0123456789", game_id=3, source_id=7, oper_type=1,
                        result=0, oper_time=4, error_code=0)
        for row, fields in zip(rows, expected_rows):
            want = dict(defaults, **fields)
            self.assertEqual({k: row[k] for k in want}, want)
            self.assertRegex(row["received_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

    def test_framing_refused(self):
        """A report request never has a body: any Transfer-Encoding, a Content-Length other
        than 0, or a line ended by a bare LF is a 400 at once and the connection is closed.
        A valid report pipelined right behind the bad request is never answered: a server
        that read the bad request as one without a body would answer (and store) it."""
        v = report_target()
        crlf = get(v).decode("latin-1")
        cases = [
            ("Transfer-Encoding: gzip", ["Transfer-Encoding: gzip"], b""),
            ("Transfer-Encoding: identity", ["Transfer-Encoding: identity"], b""),
            ("Transfer-Encoding: xchunked", ["Transfer-Encoding: xchunked"], b""),
            ("Transfer-Encoding: chunked, identity", ["Transfer-Encoding: chunked, identity"], b""),
            ("Transfer-Encoding: chunked, empty body", ["Transfer-Encoding: chunked"], b"0\r\n\r\n"),
            ("Transfer-Encoding: chunked, a chunk", ["Transfer-Encoding: chunked"], b"5\r\nhello\r\n0\r\n\r\n"),
            ("Transfer-Encoding and Content-Length: 0", ["Transfer-Encoding: chunked", "Content-Length: 0"],
             b"0\r\n\r\n"),
            ("Content-Length: 1", ["Content-Length: 1"], b"x"),
            ("Content-Length: 1, body not sent", ["Content-Length: 1"], b""),
            ("Content-Length: -1", ["Content-Length: -1"], b""),
        ]
        raw_cases = [(name, get(v, headers=headers) + body) for name, headers, body in cases]
        raw_cases += [
            ("HTTP/1.0 with Transfer-Encoding", get(v, "1.0", ["Transfer-Encoding: chunked"]) + b"0\r\n\r\n"),
            # Bare LF: the whole header, the request line alone, one header line alone.
            ("bare LF everywhere", crlf.replace("\r\n", "\n").encode("latin-1")),
            ("bare LF after the request line", crlf.replace("\r\n", "\n", 1).encode("latin-1")),
            ("bare LF after a header line",
             get(v, headers=["Accept: */*"]).replace(b"Accept: */*\r\n", b"Accept: */*\n")),
            ("bare LF ending the header", crlf[:-4].encode("latin-1") + b"\r\n\n"),
        ]
        # Each alone (answered at once, not after the idle cut) and with a follow-up
        # sent in the same write.
        for (name, raw), pipelined in itertools.product(raw_cases, (False, True)):
            with self.subTest(name, pipelined=pipelined):
                before = self.server.refused("bad_request")
                s = self.server.connect()
                try:
                    s.sendall(raw + (get(report_target(oper_id=99)) if pipelined else b""))
                    responses = Responses(s)
                    start = time.monotonic()
                    self.assertEqual(responses.next()[0], 400)
                    self.assertLess(time.monotonic() - start, 2.0, "answered only after a wait")
                    self.assertEqual(responses.data, b"", "more than one answer")
                    self.assertTrue(is_closed(s, 3.0), "connection left open (or the follow-up answered)")
                finally:
                    s.close()
                self.assertEqual(self.server.refused("bad_request") - before, 1)
        self.assertEqual(self.server.reports(), [])

    def test_keep_alive_and_pipelining(self):
        s = self.server.connect()
        r = Responses(s)
        try:
            # One after another on one connection, a refusal in between.
            for raw, status in ((get(report_target(oper_id=11)), 200), (get("/nope"), 404),
                                (get(report_target(oper_id=12)), 200)):
                s.sendall(raw)
                self.assertEqual(r.next()[0], status)
            # Three at once: three answers, in order, and the rows in that order.
            s.sendall(b"".join(get(report_target(oper_id=i)) for i in (13, 14, 15)))
            self.assertEqual([r.next()[0] for _ in range(3)], [200, 200, 200])
            self.assertFalse(is_closed(s, 0.5))
        finally:
            s.close()
        self.assertEqual([row["oper_id"] for row in self.server.reports()], [11, 12, 13, 14, 15])

    def test_silent_clients_are_cut(self):
        """Silent from the start, silent after half a request line, silent after a
        keep-alive answer: each connection is closed after about 10 s, nothing stored."""
        before = self.server.refused("idle_timeout")
        results = {}

        def silent(name, prelude, expect_status):
            s = self.server.connect()
            try:
                start = time.monotonic()
                if prelude:
                    s.sendall(prelude)
                if expect_status:
                    self.assertEqual(Responses(s).next()[0], expect_status)
                    start = time.monotonic()
                closed = is_closed(s, 20)
                results[name] = (closed, time.monotonic() - start)
            finally:
                s.close()

        threads = [threading.Thread(target=silent, args=a) for a in (
            ("nothing", b"", None), ("half a line", b"GET /cgi", None),
            ("after an answer", get(report_target(oper_id=21)), 200))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for name, (closed, seconds) in results.items():
            with self.subTest(name):
                self.assertTrue(closed)
                self.assertGreater(seconds, 9.0)
                self.assertLess(seconds, 14.0)
        self.assertEqual(self.server.refused("idle_timeout") - before, 3)
        self.assertEqual([row["oper_id"] for row in self.server.reports()], [21])


if __name__ == "__main__":
    unittest.main()
