#!/usr/bin/env python3
"""A client of the engine's event socket that switches protocols and then never reads: a small
receive buffer, the 101 answer taken byte by byte so that nothing after it is read.
Usage: event_socket_stall.py PORT TOKEN. Prints "stalled <local port>" and waits to be ended."""
import base64
import os
import signal
import socket
import sys

PORT, TOKEN = int(sys.argv[1]), sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", PORT))
key = base64.b64encode(os.urandom(16)).decode()
s.sendall((f"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: Upgrade\r\n"
           f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n"
           f"Authorization: Bearer {TOKEN}\r\n\r\n").encode())
head = b""
while not head.endswith(b"\r\n\r\n"):
    byte = s.recv(1)
    if not byte:
        sys.exit("closed during the handshake")
    head += byte
if not head.startswith(b"HTTP/1.1 101"):
    sys.exit(f"not switched: {head!r}")
print(f"stalled {s.getsockname()[1]}", flush=True)
signal.pause()
