#!/usr/bin/env python3
"""The test desktop's web interface coming up: "system.uiReady" to the engine at
$ORVANE_TEST_SOCKET, then nothing until it is ended."""
import json
import os
import signal
import socket
import struct

sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
sock.connect(os.environ["ORVANE_TEST_SOCKET"])
body = json.dumps({"id": 1, "jsonrpc": "2.0", "method": "system.uiReady", "params": {}}).encode()
sock.sendall(struct.pack("<I", len(body)) + body)
length = struct.unpack("<I", sock.recv(4, socket.MSG_WAITALL))[0]
sock.recv(length, socket.MSG_WAITALL)
while True:
    signal.pause()
