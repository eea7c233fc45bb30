"""The options of the sockets the server accepts, read from the server's own descriptor:
TCP_NODELAY on every ingest and admin connection, plain and TLS. Without it a small answer
written right after an earlier segment waits for the client's delayed acknowledgement of
that segment (about 40 ms on Linux), which a TLS handshake or a two-write answer always
meets.

The server's socket for one of this test's connections is found by the connection's ports
in /proc/PID/net/tcp, then by its inode among /proc/PID/fd, and duplicated into this
process with pidfd_getfd (needs root or ptrace rights over the server)."""
import ctypes
import errno
import os
import socket
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from server_harness import Responses, Server, get, report_target, wait_until  # noqa: E402
from test_tls import Certificates  # noqa: E402

SYS_PIDFD_GETFD = 438  # the same number on every Linux architecture
libc = ctypes.CDLL(None, use_errno=True)


def socket_inodes(pid, local_port, remote_port):
    inodes = set()
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            next(f)
            for line in f:
                fields = line.split()
                local, remote = fields[1], fields[2]
                if int(local.rsplit(":", 1)[1], 16) == local_port and int(remote.rsplit(":", 1)[1], 16) == remote_port:
                    inodes.add("socket:[%s]" % fields[9])
    return inodes


def server_descriptor(pid, server_port, client_port):
    """The server's descriptor number for the connection, or None while it has none."""
    inodes = socket_inodes(pid, server_port, client_port)
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, name)) in inodes:
                return int(name)
        except OSError:
            pass  # closed meanwhile
    return None


def duplicate(pid, fd):
    """A socket object on a duplicate of descriptor `fd` of process `pid`."""
    pidfd = os.pidfd_open(pid)
    try:
        dup = libc.syscall(SYS_PIDFD_GETFD, pidfd, fd, 0)
        if dup < 0:
            e = ctypes.get_errno()
            raise OSError(e, os.strerror(e))
    finally:
        os.close(pidfd)
    return socket.socket(fileno=dup)


class Sockets(Certificates, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not hasattr(os, "pidfd_open"):
            raise unittest.SkipTest("needs os.pidfd_open (Python 3.9 on Linux 5.3)")
        super().setUpClass()

    def tls_args(self):
        cert, key = os.path.join(self.certs, "server.crt"), os.path.join(self.certs, "server.key")
        return ["--tls-cert", cert, "--tls-key", key, "--admin-tls-cert", cert, "--admin-tls-key", key]

    def connect(self, port, tls):
        s = socket.create_connection(("127.0.0.1", port), timeout=15)
        return self.client.wrap_socket(s, server_hostname="localhost") if tls else s

    def test_no_delay_on_accepted_sockets(self):
        plain = Server()
        tls = Server(extra_args=self.tls_args())
        with plain, tls:
            cases = [
                # name, server, port, speaks TLS, request
                ("ingest plain", plain, plain.ingest_port, False, get(report_target(oper_id=1))),
                ("ingest TLS", tls, tls.ingest_port, True, get(report_target(oper_id=2))),
                ("admin plain", plain, plain.admin_port, False, get("/healthz", host="127.0.0.1:%d" % plain.admin_port)),
                ("admin TLS", tls, tls.admin_port, True, get("/healthz", host="127.0.0.1:%d" % tls.admin_port)),
            ]
            for name, server, port, speaks_tls, request in cases:
                with self.subTest(name):
                    client = self.connect(port, speaks_tls)
                    try:
                        # Answered: the server's session is up and its socket set.
                        client.sendall(request)
                        self.assertEqual(Responses(client).next()[0], 200)
                        pid, client_port = server.proc.pid, client.getsockname()[1]
                        self.assertTrue(wait_until(lambda: server_descriptor(pid, port, client_port) is not None,
                                                   timeout=5))
                        try:
                            theirs = duplicate(pid, server_descriptor(pid, port, client_port))
                        except OSError as e:
                            if e.errno in (errno.EPERM, errno.ENOSYS):
                                self.skipTest("pidfd_getfd refused: %s (needs root, Linux 5.6)" % e)
                            raise
                        try:
                            self.assertEqual(theirs.getpeername()[1], client_port)
                            self.assertNotEqual(theirs.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY), 0)
                        finally:
                            theirs.close()  # our duplicate only: the server's stays open
                    finally:
                        client.close()
            self.assertEqual(plain.stop(), 0, plain.log())
            self.assertEqual(tls.stop(), 0, tls.log())


if __name__ == "__main__":
    unittest.main()
