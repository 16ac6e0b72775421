#!/usr/bin/python3
"""An SFTP server on 127.0.0.1 for the client tests, with faults on demand.

One user, "user" with the password "pass"; paths are relative to --root. Prints "ready <port>" once
it listens, "connection <n>" for every client, "open <path> <offset>" for every file handle it gives
out (the offset of its first read), and "stalled" when a read is held back for good.
"""

import argparse
import os
import socket
import sys
import threading

import paramiko
from paramiko.sftp import SFTP_NO_SUCH_FILE, SFTP_OK, SFTP_PERMISSION_DENIED


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--no-size", action="store_true", help="STAT answers without a size")
    p.add_argument("--deny", default="", choices=["", "stat", "open"], help="answer this with permission denied")
    p.add_argument("--stall-after", type=int, default=-1, help="never answer a read at or past this offset")
    p.add_argument("--stall-once", action="store_true", help="only on the first connection")
    p.add_argument("--silent", action="store_true", help="accept connections and never say anything")
    return p.parse_args()


ARGS = parse_args()
LOG = threading.Lock()


def say(line):
    with LOG:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def local(path):
    return os.path.join(ARGS.root, path.lstrip("/"))


class Server(paramiko.ServerInterface):
    def __init__(self, connection):
        self.connection = connection

    def get_allowed_auths(self, username):
        return "password"

    def check_auth_password(self, username, password):
        if username == "user" and password == "pass":
            return paramiko.AUTH_SUCCESSFUL
        return paramiko.AUTH_FAILED

    def check_channel_request(self, kind, chanid):
        if kind == "session":
            return paramiko.OPEN_SUCCEEDED
        return paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED


class Handle(paramiko.SFTPHandle):
    def __init__(self, f, path, connection):
        super().__init__()
        self.f = f
        self.path = path
        self.first = True
        self.stalls = ARGS.stall_after >= 0 and (connection == 1 or not ARGS.stall_once)

    def read(self, offset, length):
        if self.first:
            say("open %s %d" % (self.path, offset))
            self.first = False
        if self.stalls and offset >= ARGS.stall_after:
            say("stalled")
            threading.Event().wait()
        self.f.seek(offset)
        return self.f.read(length)

    def close(self):
        self.f.close()
        return SFTP_OK


class Files(paramiko.SFTPServerInterface):
    def __init__(self, server, *args, **kwargs):
        super().__init__(server, *args, **kwargs)
        self.connection = server.connection

    def stat(self, path):
        if ARGS.deny == "stat":
            return SFTP_PERMISSION_DENIED
        try:
            attrs = paramiko.SFTPAttributes.from_stat(os.stat(local(path)))
        except FileNotFoundError:
            return SFTP_NO_SUCH_FILE
        if ARGS.no_size:
            attrs.st_size = None
        return attrs

    lstat = stat

    def open(self, path, flags, attr):
        if ARGS.deny == "open":
            return SFTP_PERMISSION_DENIED
        try:
            f = open(local(path), "rb")
        except FileNotFoundError:
            return SFTP_NO_SUCH_FILE
        return Handle(f, path, self.connection)


def serve(conn, key, connection):
    transport = paramiko.Transport(conn)
    transport.add_server_key(key)
    transport.set_subsystem_handler("sftp", paramiko.SFTPServer, Files)
    try:
        transport.start_server(server=Server(connection))
    except (paramiko.SSHException, EOFError, OSError):
        return


def main():
    key = paramiko.ECDSAKey.generate()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    say("ready %d" % listener.getsockname()[1])
    count = 0
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)
        count += 1
        say("connection %d" % count)
        if ARGS.silent:
            continue
        threading.Thread(target=serve, args=(conn, key, count), daemon=True).start()


if __name__ == "__main__":
    main()
