#!/usr/bin/env python3
"""A store that cannot durably commit is a store failure: 503s, /healthz 503,
palvex_store_up 0, a bounded log, and never a 200 for a report that is not durable.

  store_faults_test.py wal [--server BIN]        (SQLite)
  store_faults_test.py readonly [--server BIN]   (SQLite; needs root)
  store_faults_test.py damage [--server BIN]     (SQLite)
  store_faults_test.py pg-stopped [--server BIN] (under tools/with-pg.sh)

wal: under load, the WAL file is removed (and, in a second round, replaced by another
  file); the next commit must notice it (its batch answered 503, the store reopened); then
  kill -9, and every report answered 200 must be in the store when it is opened again.
readonly: the server runs as an unprivileged user on a database it may read but not
  write (owned by root): it is not "open" (health 503, store_up 0, every report 503),
  it retries once a second, and it logs a handful of lines, not one per attempt.
damage: the WAL or the database file truncated in place under load: no 200 once it shrank,
  /healthz 503 and palvex_store_up 0 while the files are as they were, one log line;
  then kill -9 and a start on what is left. A store SQLite's quick check finds damaged
  (the database truncated, garbage written over a page while the server was stopped) is
  refused at start: exit 1, one line naming the file and what to do. A WAL cut short
  loses the frames it held, but what is left is whole: it is opened again.
pg-stopped: the PostgreSQL cluster's processes are stopped (SIGSTOP: no answers, while
  the kernel still takes the bytes) under load: within the commit deadline the server
  answers 503 and /healthz turns 503; once they are continued it recovers by itself and
  every report answered 200 is stored.
"""

import argparse
import os
import pwd
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import heavy_harness as sl  # noqa: E402


def health(server):
    try:
        return sl.http_get(server.admin, "/healthz", timeout=10)[0]
    except OSError:
        return None


def store_up(server):
    _, body = sl.http_get(server.admin, "/metrics", timeout=10)
    for line in body.decode().splitlines():
        if line.startswith("palvex_store_up "):
            return line.split()[1]
    return None


def settled(count, quiet=1.0, timeout=10):
    """count() once it has not changed for `quiet` seconds (or after `timeout`)."""
    deadline = time.monotonic() + timeout
    last, since = count(), time.monotonic()
    while time.monotonic() < deadline:
        time.sleep(0.05)
        now = count()
        if now != last:
            last, since = now, time.monotonic()
        elif time.monotonic() - since >= quiet:
            break
    return last


def wait_for(predicate, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def log_lines(path):
    with open(path, "rb") as f:
        return [line for line in f.read().decode("utf-8", "replace").splitlines()
                if line.startswith("palvex-server:")]


def stored_keys(db_path, game_ids):
    import sqlite3
    con = sqlite3.connect(db_path)
    rows = con.execute("SELECT game_id, oper_id FROM reports").fetchall()
    con.close()
    return {(g, o) for g, o in rows if g in game_ids}


def case_wal(binary, checks, work):
    """Two rounds: the WAL removed, then replaced by another file."""
    for round_name in ("removed", "replaced"):
        db = os.path.join(work, "wal-%s.db" % round_name)
        log_path = os.path.join(work, "wal-%s.log" % round_name)
        server = sl.Server(binary, "sqlite:" + db, log_path)
        load = sl.Load(lambda: server.ingest, connections=4, pause=0.002,
                       game_base=7100 if round_name == "removed" else 7200).start()
        try:
            wait_for(lambda: load.acked_count() > 200, 20)
            wal = db + "-wal"
            sl.fail(checks, os.path.exists(wal), "%s: the store has a WAL file" % round_name)
            if round_name == "removed":
                os.unlink(wal)
            else:
                with open(wal + ".new", "wb") as f:
                    f.write(b"\0" * 4096)
                os.rename(wal + ".new", wal)
            # The next commit sees it, fails (503 for its batch) and the store is opened
            # again: closing the old connection checkpoints what the lost WAL held into
            # the database file, and a new WAL is made.
            noticed = wait_for(lambda: any("was removed or replaced" in line for line in log_lines(log_path)), 10)
            sl.fail(checks, noticed, "%s: the next commit notices the WAL file is not the store's" % round_name)
            sl.fail(checks, wait_for(lambda: 503 in set(dict(load.refused).values()), 5),
                    "%s: the batch committed on the lost file is answered 503" % round_name)
            sl.fail(checks, wait_for(lambda: load.acked_count() > 200 + len(load.refused) + 100, 20),
                    "%s: reports are stored again after the store is reopened" % round_name)
        finally:
            load.stop()
            server.kill()
        # Whatever the server answered 200 is in the store it left behind.
        game_ids = {load.game_base + n for n in range(4)}
        missing = load.acked - stored_keys(db, game_ids)
        sl.fail(checks, not missing, "%s: every report answered 200 is stored after kill -9 (%d)"
                % (round_name, len(load.acked)), "%d missing, e.g. %s" % (len(missing), sorted(missing)[:5]))


def case_readonly(binary, checks, work):
    user = pwd.getpwnam("nobody")
    # The folder is the user's to write in (so SQLite can make its -wal and -shm files);
    # the database file is not.
    os.chmod(work, 0o777)
    db = os.path.join(work, "ro.db")
    seed = sl.Server(binary, "sqlite:" + db, os.path.join(work, "seed.log"))
    status, _ = sl.http_get(seed.ingest, sl.report_target(1, game_id=7300))
    sl.fail(checks, status == 200, "seed report stored")
    sl.fail(checks, seed.stop() == 0, "seed server stopped")
    for path in (db, db + "-wal", db + "-shm"):
        if os.path.exists(path):
            os.chmod(path, 0o644)
    log_path = os.path.join(work, "ro.log")
    server = sl.Server(binary, "sqlite:" + db, log_path,
                       wrapper=["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid,
                                "--clear-groups"])
    try:
        time.sleep(3.0)
        sl.fail(checks, health(server) == 503, "read-only store: /healthz 503")
        sl.fail(checks, store_up(server) == "0", "read-only store: palvex_store_up 0")
        statuses = [sl.http_get(server.ingest, sl.report_target(n, game_id=7301))[0] for n in range(20)]
        sl.fail(checks, set(statuses) == {503}, "read-only store: reports answered 503", str(sorted(set(statuses))))
        time.sleep(2.0)
        lines = log_lines(log_path)
        sl.fail(checks, len(lines) <= 10, "read-only store: a few log lines in 5 s, not one per attempt",
                "%d lines, e.g. %s" % (len(lines), lines[-3:]))
    finally:
        server.kill()


def truncate_wal(db):
    os.truncate(db + "-wal", 0)


def truncate_database(db):
    os.truncate(db, 0)


def overwrite_page(db):
    """Garbage over a page in the middle of the file (the server stopped)."""
    pages = os.path.getsize(db) // 4096
    with open(db, "r+b") as f:
        f.seek(pages // 2 * 4096)
        f.write(os.urandom(4096))


def integrity(db):
    import sqlite3
    con = sqlite3.connect(db)
    try:
        return con.execute("PRAGMA integrity_check").fetchall()
    except sqlite3.DatabaseError as e:
        return [(str(e),)]
    finally:
        con.close()


# (name, what is done, while the server runs under load, the start on what is left:
# refused (exit 1) or served). The shrinks are done under load; garbage over a page is
# found by the check at start (a running writer may never read that page again).
DAMAGE_CASES = [
    ("wal truncated", truncate_wal, True, False),
    ("database truncated", truncate_database, True, True),
    ("page overwritten", overwrite_page, False, True),
]


def case_damage(binary, checks, work):
    for name, damage, under_load, refused in DAMAGE_CASES:
        tag = name.replace(" ", "-")
        db = os.path.join(work, tag + ".db")
        log_path = os.path.join(work, tag + ".log")
        server = sl.Server(binary, "sqlite:" + db, log_path)
        load = sl.Load(lambda: server.ingest, connections=4, pause=0.002).start()
        try:
            # Enough reports that checkpoints have moved pages into the database file: a
            # database truncated then loses pages that are nowhere else.
            wait_for(lambda: os.path.exists(db) and os.path.getsize(db) >= 64 * 4096, 60)
            sl.fail(checks, os.path.getsize(db) >= 64 * 4096, "%s: the database file holds pages" % name)
            if under_load:
                before = load.acked_count()
                damage(db)
                noticed = wait_for(lambda: any("shrank" in line for line in log_lines(log_path)), 10)
                sl.fail(checks, noticed, "%s: the shrink is noticed" % name, "\n".join(log_lines(log_path)[-5:]))
                sl.fail(checks, wait_for(lambda: health(server) == 503, 5), "%s: /healthz 503" % name)
                # A batch may have been committed before the shrink; nothing after it. Its
                # answers may still be on their way to the clients (the notifier hands them
                # to the connections' threads) when health already says 503: they are let
                # arrive first. Each of the 4 connections has one request in flight at most.
                acked = settled(load.acked_count)
                sl.fail(checks, acked - before <= 4, "%s: no 200 once the file shrank" % name,
                        "%d more" % (acked - before))
                time.sleep(3.0)
                sl.fail(checks, load.acked_count() == acked, "%s: still no 200 3 s later" % name,
                        "%d more" % (load.acked_count() - acked))
                sl.fail(checks, health(server) == 503 and store_up(server) == "0",
                        "%s: still down 3 s later (health, palvex_store_up)" % name)
                lines = [line for line in log_lines(log_path) if "shrank" in line]
                sl.fail(checks, len(lines) == 1, "%s: logged once" % name, "\n".join(lines[:4]))
        finally:
            load.stop()
            server.kill()
        if not under_load:
            damage(db)
            sl.fail(checks, integrity(db) != [("ok",)], "%s: SQLite finds the store damaged" % name)
        # A start on what is left.
        if refused:
            start = subprocess.Popen([binary, "--listen", "127.0.0.1:0", "--admin", "127.0.0.1:0", "--store",
                                      "sqlite:" + db], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                _, stderr = start.communicate(timeout=60)
            except subprocess.TimeoutExpired:
                start.kill()
                _, stderr = start.communicate()
            message = [line for line in stderr.splitlines() if "is not served" in line]
            sl.fail(checks, start.returncode == 1, "%s: refused at start, exit 1" % name,
                    "exit %s: %s" % (start.returncode, stderr[-400:]))
            sl.fail(checks, len(message) == 1 and db in message[0] and ".recover" in message[0],
                    "%s: one line naming the file and what to do" % name, stderr[-400:])
        else:
            again = sl.Server(binary, "sqlite:" + db, os.path.join(work, tag + "-again.log"))
            try:
                status, _ = sl.http_get(again.ingest, sl.report_target(1, game_id=7500))
                sl.fail(checks, status == 200, "%s: the store left behind is served again" % name)
            finally:
                sl.fail(checks, again.stop() == 0, "%s: SIGTERM: exit 0" % name)
            sl.fail(checks, integrity(db) == [("ok",)], "%s: the store left behind is whole" % name,
                    str(integrity(db)[:3]))


def pg_cluster(cmd):
    subprocess.run([os.path.join(sl.ROOT, "tools", "pg-cluster.sh"), cmd, os.environ["PALVEX_TEST_PG_DIR"]],
                   check=True, timeout=120)


def cluster_pids():
    """Every process of the test cluster: the postmaster (its pid file) and its children."""
    with open(os.path.join(os.environ["PALVEX_TEST_PG_DIR"], "data", "postmaster.pid")) as f:
        postmaster = int(f.readline())
    out = subprocess.run(["ps", "-o", "pid=", "--ppid", str(postmaster)], capture_output=True, text=True).stdout
    return [postmaster] + [int(p) for p in out.split()]


def case_pg_stopped(binary, checks, work):
    if sl.store_kind() != "postgresql" or not os.environ.get("PALVEX_TEST_PG_DIR"):
        raise SystemExit("pg-stopped runs under tools/with-pg.sh")
    store = sl.new_store(work, "pg_stopped")
    server = None
    load = None
    stopped = []
    try:
        server = sl.Server(binary, store, os.path.join(work, "server.log"), extra=["--store-timeout", "2"])
        load = sl.Load(lambda: server.ingest, connections=4, pause=0.002, game_base=7400).start()
        wait_for(lambda: load.acked_count() > 100, 20)
        stopped = cluster_pids()
        for pid in stopped:
            os.kill(pid, signal.SIGSTOP)
        t0 = time.monotonic()
        acked = load.acked_count()
        refused = wait_for(lambda: any(s == 503 for s in dict(load.refused).values()), 10)
        sl.fail(checks, refused, "database stopped: 503s within the deadline",
                "%.1f s" % (time.monotonic() - t0))
        sl.fail(checks, wait_for(lambda: health(server) == 503, 8), "database stopped: /healthz 503")
        sl.fail(checks, load.acked_count() - acked <= 4, "database stopped: no 200s (one per connection at most)")
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
        stopped = []
        back = load.acked_count()
        sl.fail(checks, wait_for(lambda: load.acked_count() > back + 50, 30),
                "database continued: 200s again without a restart")
        sl.fail(checks, wait_for(lambda: health(server) == 200, 10), "database continued: /healthz 200")
        load.stop()
        rows = sl.stored_reports(server.admin)
        game_ids = {load.game_base + n for n in range(4)}
        keys = {sl.report_key(r) for r in rows if r["game_id"] in game_ids}
        missing = load.acked - keys
        sl.fail(checks, not missing, "every report answered 200 is stored (%d)" % len(load.acked),
                "%d missing" % len(missing))
        sl.fail(checks, server.stop() == 0, "SIGTERM: exit 0")
        server = None
    finally:
        for pid in stopped:
            os.kill(pid, signal.SIGCONT)
        if load is not None:
            load.stop()
        if server is not None:
            server.kill()
        sl.drop_store(store)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case", choices=("wal", "readonly", "damage", "pg-stopped"))
    p.add_argument("--server")
    a = p.parse_args()
    binary = sl.server_binary(a.server)
    work = tempfile.mkdtemp(prefix="palvex-store-faults-")
    checks = []
    {"wal": case_wal, "readonly": case_readonly, "damage": case_damage,
     "pg-stopped": case_pg_stopped}[a.case](binary, checks, work)
    sl.conclude(checks, work)


if __name__ == "__main__":
    main()
