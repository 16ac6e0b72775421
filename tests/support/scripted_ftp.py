#!/usr/bin/python3
"""An FTP/FTPS server on 127.0.0.1 for the client tests, with a command log and faults on demand.

Prints "ready <port>" once it listens. Every command line the client sends is appended to the log
file as received, one per line (passwords too: the tests check what went out).
"""

import argparse
import sys

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler
from pyftpdlib.servers import FTPServer


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--user", action="append", default=[], help="name:password")
    p.add_argument("--cert", help="PEM with the certificate and its key: FTPS")
    p.add_argument("--greeting", default="220", help="the greeting's code, or 'stall'")
    p.add_argument("--stall", default="", help="a command the server never answers")
    p.add_argument("--no-size", action="store_true")
    p.add_argument("--refuse-auth", default="", help="the reply code for AUTH")
    p.add_argument("--user-logs-in", action="store_true", help="USER answers 230 at once")
    p.add_argument("--no-anonymous", action="store_true", help="only the --user accounts log in")
    p.add_argument("--quit", default="221", help="the reply code for QUIT, or 'close'")
    p.add_argument("--cut-after", type=int, default=0, help="end the first retrievals after these bytes")
    p.add_argument("--cuts", type=int, default=1, help="how many retrievals are cut")
    return p.parse_args()


ARGS = parse_args()
CUTS_LEFT = [ARGS.cuts if ARGS.cut_after else 0]


class ShortFile:
    """A file that ends `limit` bytes after the position of its first read."""

    def __init__(self, f, limit):
        self._f, self._left = f, limit
        self.name, self.closed = f.name, False

    def read(self, n):
        if self._left <= 0:
            return b""
        data = self._f.read(min(n, self._left))
        self._left -= len(data)
        return data

    def seek(self, *a):
        return self._f.seek(*a)

    def close(self):
        self.closed = True
        self._f.close()


def make_handler(base):
    class Handler(base):
        def log_line(self, line):
            with open(ARGS.log, "a") as out:
                out.write(line + "\n")

        def handle(self):
            if ARGS.greeting == "stall":
                return
            if ARGS.greeting != "220":
                self.respond(ARGS.greeting + " go away")
                self.close_when_done()
                return
            super().handle()

        def pre_process_command(self, line, cmd, arg):
            self.log_line(line)
            if cmd == ARGS.stall:
                return
            if cmd == "AUTH" and ARGS.refuse_auth:
                self.respond(ARGS.refuse_auth + " no TLS here")
                return
            if cmd == "QUIT" and ARGS.quit != "221":
                if ARGS.quit == "close":
                    self.close()
                else:
                    self.respond(ARGS.quit + " no goodbye")
                return
            super().pre_process_command(line, cmd, arg)

        def ftp_USER(self, line):
            if not ARGS.user_logs_in:
                return super().ftp_USER(line)
            self.username = line
            self.handle_auth_success(self.authorizer.get_home_dir(line), "", "Logged in.")

        def ftp_RETR(self, file):
            if CUTS_LEFT[0] <= 0:
                return super().ftp_RETR(file)
            CUTS_LEFT[0] -= 1
            real_open = self.fs.open
            self.fs.open = lambda path, mode: ShortFile(real_open(path, mode), ARGS.cut_after)
            try:
                return super().ftp_RETR(file)
            finally:
                self.fs.open = real_open

    if ARGS.no_size:
        Handler.proto_cmds = {k: v for k, v in base.proto_cmds.items() if k != "SIZE"}
    return Handler


def main():
    authorizer = DummyAuthorizer()
    if not ARGS.no_anonymous:
        authorizer.add_anonymous(ARGS.root)
    for entry in ARGS.user:
        name, password = entry.split(":", 1)
        authorizer.add_user(name, password, ARGS.root, perm="elr")
    handler = make_handler(TLS_FTPHandler if ARGS.cert else FTPHandler)
    handler.authorizer = authorizer
    handler.auth_failed_timeout = 0
    handler.use_sendfile = False
    if ARGS.cert:
        handler.certfile = ARGS.cert
        handler.tls_control_required = True
        handler.tls_data_required = True
    server = FTPServer(("127.0.0.1", 0), handler)
    print("ready %d" % server.socket.getsockname()[1], flush=True)
    server.serve_forever(handle_exit=False)


if __name__ == "__main__":
    sys.exit(main())
