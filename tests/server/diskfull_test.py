#!/usr/bin/env python3
"""Disk full under the SQLite store: 503s, never a 200 for a report not stored, and
recovery by itself once space returns.

  diskfull_test.py [--server BIN] [--size-mb N]

Needs root (mount). The store sits on a small tmpfs mounted in a private mount
namespace of this test (unshare -m): the mount disappears with the test's processes
even when the test is killed, and the machine's mounts never see it.

 1. reports go in (200);
 2. a filler file takes every free byte; reports keep coming, one at a time, until the
    server answers 503 twenty times in a row (it must, within 20,000 reports);
 3. the filler is removed; the same server process answers 200 again (within 30 s)
    and takes 50 more reports;
 4. /api/reports of that server: every report answered 200 is stored, none answered
    503 is.
"""

import argparse
import errno
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import heavy_harness as sl  # noqa: E402

GAME = 6100


def in_private_namespace():
    return os.environ.get("PALVEX_DISKFULL_NS") == "1"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--server")
    p.add_argument("--size-mb", type=int, default=4)
    a = p.parse_args()
    binary = sl.server_binary(a.server)

    if os.geteuid() != 0:
        raise SystemExit("diskfull_test.py needs root (it mounts a small tmpfs)")
    if not in_private_namespace():
        env = dict(os.environ, PALVEX_DISKFULL_NS="1", PALVEX_SERVER_BIN=binary)
        os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private",
                               sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)

    # SIGTERM (ctest's timeout) ends the test through the finally blocks below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = tempfile.mkdtemp(prefix="palvex-diskfull-")
    mnt = os.path.join(work, "small")
    os.mkdir(mnt)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm,mode=0700" % a.size_mb, "tmpfs", mnt],
                   check=True)
    checks = []
    held = []
    try:
        run(binary, mnt, work, checks, held)
    finally:
        for server in held:
            server.kill()
        subprocess.run(["umount", "-l", mnt])
    if not checks:
        shutil.rmtree(work, ignore_errors=True)
    else:
        sl.log("server log kept in %s" % work)
    sl.finish(checks)


class Sender:
    def __init__(self, addr):
        self.client = sl.Client(addr, keep_alive=True, timeout=20)
        self.oper = 0
        self.acked = set()
        self.refused = {}
        self.unanswered = set()

    def send(self):
        self.oper += 1
        key = (GAME, self.oper)
        try:
            status, _ = self.client.get(sl.report_target(self.oper, game_id=GAME))
        except sl.ConnectionLost:
            self.unanswered.add(key)
            return None
        if status == 200:
            self.acked.add(key)
        else:
            self.refused[key] = status
        return status


def log_line_count(server):
    with open(server.log_path, "rb") as f:
        return sum(1 for line in f if line.startswith(b"palvex-server:"))


def fill(path):
    """Writes until the file system has no byte left; returns the bytes written."""
    written = 0
    chunk = b"\0" * 65536
    with open(path, "wb", buffering=0) as f:
        while True:
            try:
                written += f.write(chunk)
            except OSError as e:
                if e.errno != errno.ENOSPC:
                    raise
                if len(chunk) == 1:
                    break
                chunk = chunk[:len(chunk) // 2]
    return written


def run(binary, mnt, work, checks, held):
    server = sl.Server(binary, "sqlite:" + os.path.join(mnt, "reports.db"),
                       os.path.join(work, "server.log"))
    held.append(server)
    s = Sender(server.ingest)

    statuses = [s.send() for _ in range(50)]
    sl.fail(checks, statuses == [200] * 50, "50 reports answered 200 while there is space",
            str(sorted(set(map(str, statuses)))))

    filled = fill(os.path.join(mnt, "filler"))
    sl.log("filler: %d KiB; df: %s" % (filled // 1024, shutil.disk_usage(mnt)))
    in_row = 0
    sent_full = 0
    first_503 = None
    acked_before = len(s.acked)
    while in_row < 20 and sent_full < 20000:
        status = s.send()
        sent_full += 1
        if status == 503:
            in_row += 1
            first_503 = first_503 or sent_full
        else:
            in_row = 0
    sl.log("disk full: %d reports sent, first 503 at #%s, %d answered 200 meanwhile, "
           "%d unanswered, other statuses: %s"
           % (sent_full, first_503, len(s.acked) - acked_before, len(s.unanswered),
              sorted(set(v for v in s.refused.values() if v != 503))))
    sl.fail(checks, in_row >= 20, "disk full: the server answers 503 (20 in a row)",
            "after %d reports" % sent_full)
    sl.fail(checks, set(s.refused.values()) <= {503}, "disk full: refusals are 503",
            str(sorted(set(s.refused.values()))))
    sl.fail(checks, server.alive(), "the server runs on while the disk is full")
    # A store that cannot write is down, not open: health says so, and the log has one
    # line per distinct error, not one per batch or reopen.
    status, _ = sl.http_get(server.admin, "/healthz")
    sl.fail(checks, status == 503, "disk full: /healthz 503", str(status))
    lines_before = log_line_count(server)
    for _ in range(200):
        s.send()
    time.sleep(3.0)
    extra = log_line_count(server) - lines_before
    sl.fail(checks, extra <= 5, "disk full: a few log lines over 3 s and 200 more reports, not one per batch",
            "%d lines" % extra)

    os.unlink(os.path.join(mnt, "filler"))
    deadline = time.monotonic() + 30
    recovered_after = None
    tries = 0
    while time.monotonic() < deadline:
        tries += 1
        if s.send() == 200:
            recovered_after = tries
            break
        time.sleep(0.1)
    sl.fail(checks, recovered_after is not None,
            "space back: 200 again without a restart (after %s tries)" % recovered_after)
    statuses = [s.send() for _ in range(50)]
    sl.fail(checks, statuses == [200] * 50, "space back: 50 more reports answered 200",
            str(sorted(set(map(str, statuses)))))
    sl.fail(checks, server.alive(), "the same server process all along")

    rows = sl.stored_reports(server.admin)
    stored = [sl.report_key(r) for r in rows if r["game_id"] == GAME]
    missing = s.acked - set(stored)
    sl.fail(checks, not missing, "every report answered 200 is stored (%d)" % len(s.acked),
            "%d missing, e.g. %s" % (len(missing), sorted(missing)[:5]))
    refused_stored = set(stored) & set(s.refused)
    sl.fail(checks, not refused_stored, "no report answered 503 is stored (%d refused)" % len(s.refused),
            "%d stored, e.g. %s" % (len(refused_stored), sorted(refused_stored)[:5]))
    sl.fail(checks, len(stored) == len(set(stored)), "each report stored once")
    code = server.stop()
    sl.fail(checks, code == 0, "SIGTERM: exit code 0", str(code))


if __name__ == "__main__":
    main()
