#!/usr/bin/env python3
"""A client of the engine's event socket that switches protocols and then never reads: a small
receive buffer, the 101 answer taken byte by byte so that nothing after it is read.
Usage: event_socket_stall.py PORT TOKEN. Prints "stalled <local port>" and waits to be ended."""
import signal
import socket
import sys

from event_socket_handshake import switch_protocols

PORT, TOKEN = int(sys.argv[1]), sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(("127.0.0.1", PORT))
switch_protocols(s, PORT, TOKEN)
print(f"stalled {s.getsockname()[1]}", flush=True)
signal.pause()
