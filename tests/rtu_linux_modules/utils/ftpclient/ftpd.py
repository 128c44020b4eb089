"""A pyftpdlib server for the transfer tests.

usage: ftpd.py FD ROOT USER PASSWORD [RATE | gate=PATH]
FD is a listening socket inherited from the test, which keeps it open across restarts.
USER may write; "reader" (same password) may only list and read, so its STOR is refused.
Every refusal for want of privileges carries its number in this run ("(refusal 7)"), so that a
test can tell which refusal each of the client's lines is about.
RATE (bytes per second) slows the data connections so that a client can be caught midway.
gate=PATH: data flows while the file PATH exists; while it does not, each data connection moves
one chunk and then waits for it, so that a test holds a transfer midway for as long as it needs.
A held data connection stays open even when its session ends, as a frozen server's would: only
the client's own deadline or stop can end its wait.
"""
import logging
import os
import socket
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import DTPHandler, FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer


class UnbufferedFS(AbstractedFS):
    """Received bytes reach the file at once, so that a test sees a transfer midway."""

    def open(self, filename, mode):
        return open(filename, mode, buffering=0) if "w" in mode or "a" in mode or "+" in mode else open(filename, mode)


class Handler(FTPHandler):
    refusals = 0

    def respond(self, resp, *args, **kwargs):
        if resp == "550 Not enough privileges.":
            Handler.refusals += 1
            resp = "550 Not enough privileges (refusal %d)." % Handler.refusals
        super().respond(resp, *args, **kwargs)


class GatedDTP(DTPHandler):
    """Takes itself off the event loop after a chunk while the gate is shut, as pyftpdlib's
    throttled handler does to keep a rate."""

    gate = None

    def __init__(self, sock, cmd_channel):
        super().__init__(sock, cmd_channel)
        self._waiting = None
        self._close_when_open = False

    def use_sendfile(self):
        return False  # every chunk passes through send()

    def recv(self, buffer_size):
        chunk = super().recv(buffer_size)
        self._hold()
        return chunk

    def send(self, data):
        sent = super().send(data)
        self._hold()
        return sent

    def _hold(self):
        if self._waiting is not None or self._closed or os.path.exists(self.gate):
            return
        self.del_channel()
        self._waiting = self.ioloop.call_later(0.01, self._poll, _errback=self.handle_error)

    def _poll(self):
        if not os.path.exists(self.gate):
            self._waiting = self.ioloop.call_later(0.01, self._poll, _errback=self.handle_error)
            return
        self._waiting = None
        if self._close_when_open:
            super().close()
            return
        self.add_channel(events=self.ioloop.READ if self.receive else self.ioloop.WRITE)

    def close(self):
        if self._waiting is not None:
            self._close_when_open = True
            return
        super().close()


def main():
    fd, root, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
    logging.basicConfig(level=logging.DEBUG, stream=sys.stderr)
    auth = DummyAuthorizer()
    auth.add_user(user, password, root, perm="elradfmwMT")
    auth.add_user("reader", password, root, perm="elr")
    handler = type("Session", (Handler,), {})
    handler.authorizer = auth
    handler.abstracted_fs = UnbufferedFS
    handler.auth_failed_timeout = 0
    if len(sys.argv) > 6:
        sys.exit("one of RATE and gate=PATH at most")
    if len(sys.argv) > 5:
        opt = sys.argv[5]
        if opt.startswith("gate=") and len(opt) > 5:
            handler.dtp_handler = type("DTP", (GatedDTP,), {"gate": opt[5:]})
        elif opt.isdigit():
            dtp = type("DTP", (ThrottledDTPHandler,), {})
            dtp.read_limit = dtp.write_limit = int(opt)
            handler.dtp_handler = dtp
        else:
            sys.exit("neither a rate nor gate=PATH: %r" % opt)
    server = FTPServer(socket.socket(fileno=fd), handler)
    server.serve_forever()


main()
