"""A pyftpdlib server for the transfer tests.

usage: ftpd.py FD ROOT USER PASSWORD [RATE]
FD is a listening socket inherited from the test, which keeps it open across restarts.
USER may write; "reader" (same password) may only list and read, so its STOR is refused.
RATE (bytes per second) slows the data connections so that a test can break a transfer midway.
"""
import logging
import socket
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


class UnbufferedFS(AbstractedFS):
    """Received bytes reach the file at once, so that a test sees a transfer midway."""

    def open(self, filename, mode):
        return open(filename, mode, buffering=0) if "w" in mode or "a" in mode or "+" in mode else open(filename, mode)


def main():
    fd, root, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
    auth = DummyAuthorizer()
    auth.add_user(user, password, root, perm="elradfmwMT")
    auth.add_user("reader", password, root, perm="elr")
    handler = type("Handler", (FTPHandler,), {})
    handler.authorizer = auth
    handler.abstracted_fs = UnbufferedFS
    handler.auth_failed_timeout = 0
    if len(sys.argv) > 5:
        dtp = type("DTP", (ThrottledDTPHandler,), {})
        dtp.read_limit = dtp.write_limit = int(sys.argv[5])
        handler.dtp_handler = dtp
    server = FTPServer(socket.socket(fileno=fd), handler)
    server.serve_forever()


main()
