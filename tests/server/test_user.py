"""--user: started as root, the program binds its listeners and then serves (and opens its
store) as the named user; a user that does not exist, or root itself, is refused before
anything happens."""
import os
import pwd
import random
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import SERVER_BIN, Server, exchange, get, report_target  # noqa: E402

USER = "nobody"


def status_ids(pid):
    """(uids, gids, supplementary groups) of a process, from /proc/PID/status."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            fields[key] = [int(x) for x in value.split()] if key in ("Uid", "Gid", "Groups") else value
    return fields["Uid"], fields["Gid"], fields["Groups"]


def free_low_port():
    """A loopback port below 1024 that nothing listens on right now."""
    for port in random.sample(range(600, 1024), 100):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port below 1024")


class User(unittest.TestCase):
    def test_bad_users_refused(self):
        cases = [("no such user", "no-such-user-palvex"), ("root", "root"), ("empty", "")]
        for name, user in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as cwd:
                r = subprocess.run([SERVER_BIN, "--listen", "127.0.0.1:0", "--admin", "127.0.0.1:0", "--user", user],
                                   cwd=cwd, capture_output=True, text=True, timeout=10)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertTrue(r.stderr.startswith("palvex-server: --user: "), r.stderr)
                self.assertEqual(os.listdir(cwd), [], "created files")

    @unittest.skipUnless(os.geteuid() == 0, "needs root to change user")
    def test_serves_as_the_user(self):
        account = pwd.getpwnam(USER)
        workdir = tempfile.mkdtemp(prefix="palvex-user-")
        try:
            # The store is opened after the drop: its folder must be the user's.
            os.chown(workdir, account.pw_uid, account.pw_gid)
            server = Server(extra_args=["--user", USER], workdir=workdir)
            # A port below 1024 only root may bind: the listener is bound before the drop.
            server.args[server.args.index("--listen") + 1] = "127.0.0.1:%d" % free_low_port()
            with server:
                uids, gids, groups = status_ids(server.proc.pid)
                self.assertEqual(uids, [account.pw_uid] * 4)
                self.assertEqual(gids, [account.pw_gid] * 4)
                self.assertNotIn(0, groups)
                self.assertLess(server.ingest_port, 1024)
                for oper_id in (1, 2):
                    self.assertEqual(exchange(server, get(report_target(oper_id=oper_id), "1.0"))[0], 200)
                self.assertEqual([r["oper_id"] for r in server.reports()], [1, 2])
                self.assertEqual(os.stat(server.db_path).st_uid, account.pw_uid)
                self.assertEqual(server.stop(), 0, server.log())
        finally:
            shutil.rmtree(workdir, ignore_errors=True)

    @unittest.skipUnless(os.geteuid() == 0, "needs root to change user")
    def test_store_opened_as_the_user(self):
        """In a folder only root may write, the store cannot be created once the program
        is the user: the store is opened after the drop, never as root."""
        workdir = tempfile.mkdtemp(prefix="palvex-user-")
        try:
            os.chmod(workdir, 0o755)
            with Server(extra_args=["--user", USER], workdir=workdir) as server:
                self.assertEqual(server.admin_get("/healthz")[0], 503)
                self.assertEqual(exchange(server, get(report_target(), "1.0"))[0], 503)
                self.assertFalse(os.path.exists(server.db_path))
                self.assertEqual(server.stop(), 0, server.log())
        finally:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
