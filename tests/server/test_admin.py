"""The admin address: export (CSV and JSON equal to what was stored, filters, paging,
HTTP/1.0), summary numbers over a small fixture, bad filters, health, metrics, the page,
and the separation of admin and ingest addresses. Exports to slow, paused and stalled
readers, and exports cut by a store error, recognisable as cut over HTTP/1.1 and 1.0."""
import csv
import io
import json
import os
import re
import socket
import sys
import threading
import time
import unittest
from datetime import datetime, timezone

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import PG_URI, REPORT_PATH, Responses, ServerTest, exchange, get, psql, report_target  # noqa: E402

COLUMNS = ["id", "received_at", "machine_id", "game_id", "source_id", "oper_type", "oper_id", "result",
           "error_code", "oper_time"]
INT_COLUMNS = COLUMNS[3:]


def us(text):
    """Microseconds since the epoch of an ISO UTC time."""
    return int(datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp() * 1000000)


def iso_ms(micros):
    t = datetime.fromtimestamp(micros // 1000000, tz=timezone.utc)
    return t.strftime("%Y-%m-%dT%H:%M:%S") + ".%03dZ" % (micros % 1000000 // 1000)


def csv_rows(body):
    reader = csv.reader(io.StringIO(body.decode()))
    header = next(reader)
    rows = []
    for rec in reader:
        row = dict(zip(header, rec))
        for k in INT_COLUMNS + ["id"]:
            row[k] = int(row[k])
        row["machine_id"] = row["machine_id"] or None
        rows.append(row)
    return header, rows


class Admin(ServerTest):
    def send(self, **fields):
        status, _, _ = exchange(self.server, get(report_target(**fields), headers=["Connection: close"]))
        self.assertEqual(status, 200)

    def test_export_equals_what_was_stored(self):
        sent = [dict(game_id=1, oper_id=1, result=0, error_code=0),
                dict(game_id=2, oper_id=2, result=1, error_code=-7, machine_id=""),
                dict(game_id=1, oper_id=3, result=0, error_code=5, oper_time=-1, source_id=2147483647)]
        for f in sent:
            self.send(**f)
        time.sleep(0.01)
        boundary = time.time()
        time.sleep(0.01)
        later = [dict(game_id=2, oper_id=4), dict(game_id=-2147483648, oper_id=5)]
        for f in later:
            self.send(**f)

        status, headers, body = self.server.admin_get("/api/reports?format=json")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("Transfer-Encoding"), "chunked")
        self.assertTrue(headers["Content-Type"].startswith("application/json"))
        rows = json.loads(body)
        self.assertEqual([list(r.keys()) for r in rows], [COLUMNS] * 5)
        self.assertEqual([r["id"] for r in rows], sorted(r["id"] for r in rows))
        defaults = dict(machine_id="00ab0f0123456789abcdef0123456789", game_id=3, source_id=7, oper_type=1,
                        result=0, oper_time=4, error_code=0)
        for row, f in zip(rows, sent + later):
            want = dict(defaults, **f)
            if want["machine_id"] == "":
                want["machine_id"] = None
            self.assertEqual({k: row[k] for k in want}, want)

        status, headers, body = self.server.admin_get("/api/reports?format=csv")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/csv"))
        header, from_csv = csv_rows(body)
        self.assertEqual(header, COLUMNS)
        self.assertEqual(from_csv, rows)

        # Filters, alone and together, in both formats.
        b = iso_ms(int(boundary * 1000000))
        filters = [
            ("game_id=2", lambda r: r["game_id"] == 2),
            ("game_id=-2147483648", lambda r: r["game_id"] == -2147483648),
            ("game_id=99", lambda r: False),
            ("from=" + b, lambda r: r["oper_id"] in (4, 5)),
            ("to=" + b, lambda r: r["oper_id"] in (1, 2, 3)),
            ("from=%s&to=%s" % (b, b), lambda r: False),
            ("game_id=2&to=" + b.replace(":", "%3A"), lambda r: r["oper_id"] == 2),
            ("from=2000-01-01T00:00:00Z&to=2999-01-01T00:00:00Z", lambda r: True),
        ]
        for query, keep in filters:
            with self.subTest(query):
                want = [r for r in rows if keep(r)]
                self.assertEqual(self.server.reports(query), want)
                status, _, body = self.server.admin_get("/api/reports?format=csv&" + query)
                self.assertEqual(status, 200)
                self.assertEqual(csv_rows(body)[1], want)

    def test_bad_filters(self):
        for query in ["format=xml", "format=csv&game_id=x", "game_id=2147483648", "from=2026-12-14",
                      "to=2026-12-14T25:00:00Z", "game_id=1&game_id=2", "limit=10", "from=%ZZ"]:
            for path in ("/api/reports?", "/api/summary?"):
                if path == "/api/summary?" and query.startswith("format="):
                    continue
                with self.subTest(path + query):
                    status, headers, body = self.server.admin_get(path + query)
                    self.assertEqual(status, 400)
                    self.assertTrue(headers["Content-Type"].startswith("text/plain"))
                    self.assertEqual(body.count(b"\n"), 1, body)
        self.assertEqual(self.server.admin_get("/api/summary?format=json")[0], 400)

    def test_paging_over_many_rows(self):
        """More rows than several pages, ending on a page boundary and one past it."""
        self.send(oper_id=0)  # the store exists with its schema
        for extra in (3999, 1):
            self.server.insert(
                   [(1797287924000000 + i, None, 9, 1, 1, i, 0, 0, 0) for i in range(extra)])
            rows = self.server.reports()
            self.assertEqual([r["id"] for r in rows], list(range(1, len(rows) + 1)))
            status, _, body = self.server.admin_get("/api/reports?format=csv")
            self.assertEqual(csv_rows(body)[1], rows)
        self.assertEqual(len(rows), 4001)
        self.assertEqual(len(self.server.reports("game_id=9")), 4000)

    def test_http10_export_is_whole(self):
        self.send(oper_id=1)
        self.send(oper_id=2)
        s = socket.create_connection(("127.0.0.1", self.server.admin_port), timeout=10)
        s.sendall(b"GET /api/reports?format=json HTTP/1.0\r\n\r\n")
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
        s.close()
        head, body = data.split(b"\r\n\r\n", 1)
        self.assertTrue(head.startswith(b"HTTP/1.0 200"))
        self.assertNotIn(b"chunked", head.lower())
        self.assertEqual(json.loads(body), self.server.reports())

    def test_summary_numbers(self):
        self.send(oper_id=0)
        status, _, body = self.server.admin_get("/api/summary?game_id=77")
        self.assertEqual((status, json.loads(body)),
                         (200, {"total": 0, "distinct_machines": 0, "distinct_machines_estimated": False,
                                "first": None, "last": None, "games": [], "games_cut": False,
                                "bucket": "minute", "over_time": [], "other_games": 0, "outcome": [],
                                "outcome_cut": False, "top_errors": [], "raw_kept_since": None}))
        a, b, c = "a" * 32, "b" * 32, "c" * 32
        base = us("2020-03-01T10:00:00Z")
        self.server.insert([
            # received_us, machine, game, source, type, oper_id, result, error, oper_time
            (base, a, 1, 1, 1, 1, 0, 0, 0),
            (base + 30000000, a, 1, 1, 1, 2, 1, 5, 0),
            (base + 61000000, b, 2, 1, 2, 3, 0, 0, 0),
            (base + 125000000, None, 1, 1, 2, 4, 3, 5, 0),
            (base + 125500000, c, 2, 1, 1, 5, 0, 7, 0),
            (base + 2 * 86400000000, c, 3, 1, 1, 6, 0, 0, 0),
            (base + 10 * 86400000000, c, 3, 1, 1, 7, 0, 0, 0),
        ])
        # Only the fixture: the report sent to create the store is game 3, today.
        fixture = "from=2020-03-01T00:00:00Z&to=2020-03-12T00:00:00Z"

        def summary(query):
            status, headers, body = self.server.admin_get("/api/summary?" + query)
            self.assertEqual(status, 200, body)
            self.assertTrue(headers["Content-Type"].startswith("application/json"))
            return json.loads(body)

        minute = summary("to=2020-03-01T10:02:05.500Z&from=2020-03-01T00:00:00Z")
        self.assertEqual(list(minute.keys()), ["total", "distinct_machines", "distinct_machines_estimated",
                                               "first", "last", "games", "games_cut", "bucket", "over_time",
                                               "other_games", "outcome", "outcome_cut", "top_errors",
                                               "raw_kept_since"])
        # The fixture's minutes are long over, so machines are counted by the sketches.
        self.assertTrue(minute.pop("distinct_machines_estimated"))
        self.assertEqual(minute, {
            "total": 4, "distinct_machines": 2, "first": "2020-03-01T10:00:00.000Z",
            "last": "2020-03-01T10:02:05.000Z", "games": [1, 2], "games_cut": False, "bucket": "minute",
            "over_time": [
                {"game_id": 1, "points": [{"t": "2020-03-01T10:00:00.000Z", "count": 2},
                                          {"t": "2020-03-01T10:02:00.000Z", "count": 1}]},
                {"game_id": 2, "points": [{"t": "2020-03-01T10:01:00.000Z", "count": 1}]}],
            "other_games": 0,
            "outcome": [{"oper_type": 1, "success": 1, "failure": 1},
                        {"oper_type": 2, "success": 1, "failure": 1}],
            "outcome_cut": False,
            "top_errors": [{"error_code": 5, "count": 2}], "raw_kept_since": None})

        hour = summary(fixture.replace("2020-03-12", "2020-03-04"))
        self.assertEqual((hour["total"], hour["distinct_machines"], hour["bucket"]), (6, 3, "hour"))
        self.assertEqual(hour["last"], "2020-03-03T10:00:00.000Z")
        self.assertEqual(hour["over_time"], [
            {"game_id": 1, "points": [{"t": "2020-03-01T10:00:00.000Z", "count": 3}]},
            {"game_id": 2, "points": [{"t": "2020-03-01T10:00:00.000Z", "count": 2}]},
            {"game_id": 3, "points": [{"t": "2020-03-03T10:00:00.000Z", "count": 1}]}])
        self.assertEqual(hour["top_errors"], [{"error_code": 5, "count": 2}, {"error_code": 7, "count": 1}])

        day = summary(fixture)
        self.assertEqual((day["total"], day["bucket"], day["games"]), (7, "day", [1, 2, 3]))
        self.assertEqual(day["over_time"][2], {"game_id": 3, "points": [
            {"t": "2020-03-03T00:00:00.000Z", "count": 1}, {"t": "2020-03-11T00:00:00.000Z", "count": 1}]})
        self.assertEqual(day["outcome"], [{"oper_type": 1, "success": 4, "failure": 1},
                                          {"oper_type": 2, "success": 1, "failure": 1}])

        game2 = summary(fixture + "&game_id=2")
        self.assertEqual((game2["total"], game2["distinct_machines"], game2["games"], game2["top_errors"]),
                         (2, 2, [2], [{"error_code": 7, "count": 1}]))
        # Without filters the sent report counts too.
        self.assertEqual(summary("")["total"], 8)

    def test_health_metrics_and_page(self):
        self.send(oper_id=1)
        exchange(self.server, get("/nope"))
        status, _, body = self.server.admin_get("/healthz")
        self.assertEqual((status, body), (200, b"ok\n"))
        status, headers, _ = self.server.admin_get("/metrics")
        self.assertTrue(headers["Content-Type"].startswith("text/plain; version=0.0.4"))
        m = self.server.metrics()
        self.assertEqual(m["palvex_reports_accepted_total"], 1)
        self.assertEqual(m['palvex_requests_refused_total{reason="not_found"}'], 1)
        self.assertGreaterEqual(m["palvex_commit_batches_total"], 1)
        self.assertEqual(m["palvex_commit_latency_seconds_count"], m["palvex_commit_batches_total"])
        self.assertEqual(m['palvex_commit_latency_seconds_bucket{le="+Inf"}'], m["palvex_commit_batches_total"])
        self.assertGreater(m["palvex_commit_latency_seconds_sum"], 0)
        self.assertEqual(m["palvex_store_up"], 1)

        status, headers, body = self.server.admin_get("/")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        self.assertIn(b"<html", body.lower())
        for ref in __import__("re").findall(rb'(?:src|href)="\.?/?(assets/[^"]+)"', body):
            with self.subTest(ref):
                self.assertEqual(self.server.admin_get("/" + ref.decode())[0], 200)
        for path, want in (("/assets/nope.js", 404), ("/api/nope", 404), ("/index.html", 404),
                           (REPORT_PATH + "?" + report_target()[len(REPORT_PATH) + 1:], 404)):
            with self.subTest(path):
                self.assertEqual(self.server.admin_get(path)[0], want)
        s = socket.create_connection(("127.0.0.1", self.server.admin_port), timeout=10)
        s.sendall(get("/healthz", method="POST", headers=["Content-Length: 0"],
                      host="127.0.0.1:%d" % self.server.admin_port))
        self.assertEqual(Responses(s).next()[0], 405)
        s.close()

    def test_admin_is_not_on_the_ingest_address(self):
        for path in ("/", "/healthz", "/metrics", "/api/summary", "/api/reports?format=csv"):
            with self.subTest(path):
                self.assertEqual(exchange(self.server, get(path))[0], 404)


# --- exports to slow readers and exports cut short ---------------------------------------

# An inactivity limit of the server: an export whose client takes nothing for this long
# is cut.
EXPORT_IDLE_LIMIT = 30
# Rows of about 1 KB (a long machine id), 10 MB in all: an export outgrows what the
# kernel's socket buffers of a loopback connection hold (about 4 MiB on the sending side),
# so the server really waits on a client that reads slowly or not at all.
BIG_ROWS = 10000
COMPLETE_LINE = re.compile(rb"#palvex-export-complete,(\d+)\n\Z")


def big_rows():
    return [(1797287924000000 + i, "%01000d" % i, 9, 1, 1, i, 0, 0, 0) for i in range(BIG_ROWS)]


def dechunk(body):
    """(payload, complete) of a chunked body: complete when it ends with the last chunk."""
    payload = b""
    while True:
        line_end = body.find(b"\r\n")
        if line_end < 0:
            return payload, False
        size = int(body[:line_end], 16)
        if size == 0:
            return payload, body[line_end + 2:] == b"\r\n"
        chunk = body[line_end + 2:line_end + 2 + size]
        payload += chunk
        if len(chunk) < size or body[line_end + 2 + size:line_end + 4 + size] != b"\r\n":
            return payload, False
        body = body[line_end + 4 + size:]


class ExportReader:
    """One export request on a connection with a small receive buffer, read at the pace
    the test asks; `head` and `body` are what arrived before the server closed."""

    def __init__(self, server, target, version="1.1"):
        self.sock = socket.socket()
        # The client's own buffer holds little next to the server's, so what the server
        # can send is bounded by its own buffers and what this client reads (much less
        # than 64 KiB would make even a fast reader slow: one window per delayed ACK).
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
        self.sock.settimeout(EXPORT_IDLE_LIMIT + 30)
        self.sock.connect(("127.0.0.1", server.admin_port))
        self.sock.sendall(get(target, version, headers=["Connection: close"],
                              host="127.0.0.1:%d" % server.admin_port))
        self.data = b""
        while b"\r\n\r\n" not in self.data:
            self.recv(65536)

    def recv(self, size):
        try:
            chunk = self.sock.recv(size)
        except ConnectionResetError:
            chunk = b""
        self.data += chunk
        return len(chunk)

    def read_at(self, rate, seconds):
        """Reads `rate` bytes a second, in steps of a tenth of a second, for `seconds`."""
        start = time.monotonic()
        got = 0
        while time.monotonic() - start < seconds:
            n = self.recv(rate // 10)
            if n == 0:
                return
            got += n
            pause = start + got / rate - time.monotonic()
            if pause > 0:
                time.sleep(pause)

    def read_to_end(self):
        while self.recv(1 << 20):
            pass
        self.sock.close()

    @property
    def head(self):
        return self.data.split(b"\r\n\r\n", 1)[0]

    @property
    def body(self):
        return self.data.split(b"\r\n\r\n", 1)[1]


class ExportPacing(ServerTest):
    def setUp(self):
        super().setUp()
        self.send_report()
        self.server.insert(big_rows())
        self.rows = BIG_ROWS + 1

    def send_report(self):
        self.assertEqual(exchange(self.server, get(report_target(), headers=["Connection: close"]))[0], 200)

    def test_slow_paused_and_stalled_readers(self):
        """Three readers of the same 10 MB export at once: one at 20 KB/s for longer than
        the inactivity limit (reading it all at that pace would take 8 minutes; by then
        a limit on whole writes has long cut it), then fast; one that pauses for less
        than the limit; one that stops for longer."""
        whole = self.server.admin_get("/api/reports?format=csv")[2]
        self.assertEqual(whole.count(b"\n"), self.rows + 1)
        readers = {name: ExportReader(self.server, "/api/reports?format=csv") for name in ("slow", "paused", "stalled")}
        plans = {
            "slow": lambda r: r.read_at(20000, EXPORT_IDLE_LIMIT + 15),
            "paused": lambda r: time.sleep(EXPORT_IDLE_LIMIT - 10),
            "stalled": lambda r: time.sleep(EXPORT_IDLE_LIMIT + 10),
        }

        def run(name):
            plans[name](readers[name])
            readers[name].read_to_end()

        threads = [threading.Thread(target=run, args=(name,)) for name in readers]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for name, want_whole in (("slow", True), ("paused", True), ("stalled", False)):
            with self.subTest(name):
                r = readers[name]
                self.assertIn(b"transfer-encoding: chunked", r.head.lower())
                payload, complete = dechunk(r.body)
                self.assertEqual(complete, want_whole, "%d of %d bytes" % (len(payload), len(whole)))
                if want_whole:
                    self.assertEqual(payload, whole)
                else:
                    # Cut after what the socket buffers held, well before the end.
                    self.assertTrue(whole.startswith(payload))
                    self.assertLess(len(payload), len(whole) // 2)
        # The cut export gave its place back: the server still exports.
        self.assertEqual(self.server.admin_get("/api/reports?format=csv")[2], whole)

    def test_slow_exports_leave_summaries_their_place(self):
        """64 exports asked for at once, as many as the heavy requests' bound, each read
        slowly but steadily: those the server takes hold their slots for as long as they
        last (the rest are answered busy), and a summary still gets one meanwhile."""
        readers = [ExportReader(self.server, "/api/reports?format=csv") for _ in range(64)]
        served = [r for r in readers if r.head.startswith(b"HTTP/1.1 200")]
        for r in readers:
            if r not in served:
                self.assertTrue(r.head.startswith(b"HTTP/1.1 503"), r.head)
                self.assertIn(b"retry-after: 1", r.head.lower())
        threads = [threading.Thread(target=r.read_at, args=(20000, 4)) for r in served]
        for t in threads:
            t.start()
        try:
            self.assertTrue(served)
            time.sleep(1)
            summaries = [self.server.admin_get("/api/summary")[:3:2] for _ in range(3)]
        finally:
            for t in threads:
                t.join()
            # Still open: none of the exports has ended.
            unfinished = [not dechunk(r.body)[1] for r in served]
            for r in readers:
                r.sock.close()
        self.assertEqual(unfinished, [True] * len(served))
        for status, body in summaries:
            self.assertEqual(status, 200, body)
            self.assertEqual(json.loads(body)["total"], self.rows)
        # Closed, the exports give their slots back (once the server has seen them go).
        deadline = time.monotonic() + 10
        while self.server.admin_get("/api/reports?format=csv")[0] != 200 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.server.admin_get("/api/reports?format=csv")[0], 200)

    def break_store(self):
        """Makes every later page read fail: the SQLite file cut to its first pages (same
        file, so the open read connection reads the zeros past its end), or the database's
        other connections ended."""
        if self.server.pg:
            psql(PG_URI, "-v", "name=" + self.server.pg_name,
                 stdin="SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                       "WHERE datname = :'name' AND pid <> pg_backend_pid();\n")
        else:
            os.truncate(self.server.db_path, 64 * 1024)

    def test_http10_export_cut_by_a_store_error_is_recognisable(self):
        """HTTP/1.0 has no chunks: the end of the connection ends the body either way. A
        whole CSV export ends with "#palvex-export-complete,ROWS", a whole JSON export
        closes its array; cut by a store error, neither does."""
        whole_csv = ExportReader(self.server, "/api/reports?format=csv", "1.0")
        whole_csv.read_to_end()
        self.assertTrue(whole_csv.head.startswith(b"HTTP/1.0 200"), whole_csv.head)
        self.assertNotIn(b"chunked", whole_csv.head.lower())
        m = COMPLETE_LINE.search(whole_csv.body)
        self.assertIsNotNone(m, whole_csv.body[-200:])
        self.assertEqual(int(m.group(1)), self.rows)
        self.assertEqual(whole_csv.body[:m.start()].count(b"\n"), self.rows + 1)  # header + rows
        self.assertNotIn(b"#palvex", self.server.admin_get("/api/reports?format=csv")[2],
                         "HTTP/1.1 exports end with their last chunk, not a line")
        whole_json = ExportReader(self.server, "/api/reports?format=json", "1.0")
        whole_json.read_to_end()
        self.assertEqual(len(json.loads(whole_json.body)), self.rows)

        # Both wait on a full socket with the first pages read; then the store fails.
        cut = {f: ExportReader(self.server, "/api/reports?format=" + f, "1.0") for f in ("csv", "json")}
        time.sleep(1)
        self.break_store()
        for f, r in cut.items():
            r.read_to_end()
            with self.subTest(f):
                self.assertTrue(r.head.startswith(b"HTTP/1.0 200"), r.head)
                self.assertLess(len(r.body), len(whole_csv.body if f == "csv" else whole_json.body))
                if f == "csv":
                    self.assertNotIn(b"#palvex-export-complete", r.body)
                else:
                    with self.assertRaises(ValueError):
                        json.loads(r.body)
                    self.assertFalse(r.body.rstrip().endswith(b"]"))


if __name__ == "__main__":
    unittest.main()
