#!/usr/bin/env python3
"""A client of the engine's event socket that sends one text message in the frames it is told,
then a ping, and tells whether the engine still answers.
Usage: event_socket_frames.py PORT TOKEN FRAME_BYTES [FRAME_BYTES...]
Prints "open" when the pong comes, "closed" when the engine ended the connection instead."""
import socket
import struct
import sys

from event_socket_handshake import switch_protocols

PORT, TOKEN = int(sys.argv[1]), sys.argv[2]
FRAMES = [int(n) for n in sys.argv[3:]]


def frame(opcode, fin, length):
    """A client frame's header with a zero mask, which leaves the payload as it is."""
    head = bytes([(0x80 if fin else 0) | opcode])
    if length < 126:
        head += bytes([0x80 | length])
    elif length < 1 << 16:
        head += bytes([0x80 | 126]) + struct.pack("!H", length)
    else:
        head += bytes([0x80 | 127]) + struct.pack("!Q", length)
    return head + b"\0\0\0\0"


def read_exact(s, n):
    data = b""
    while len(data) < n:
        part = s.recv(n - len(data))
        if not part:
            raise ConnectionError("closed")
        data += part
    return data


def next_frame(s):
    b0, b1 = read_exact(s, 2)
    length = b1 & 0x7F
    if length == 126:
        length = struct.unpack("!H", read_exact(s, 2))[0]
    elif length == 127:
        length = struct.unpack("!Q", read_exact(s, 8))[0]
    return b0 & 0x0F, read_exact(s, length)


s = socket.create_connection(("127.0.0.1", PORT))
switch_protocols(s, PORT, TOKEN)

chunk = b"d" * (1 << 20)
try:
    for i, length in enumerate(FRAMES):
        s.sendall(frame(0x1 if i == 0 else 0x0, i == len(FRAMES) - 1, length))
        left = length
        while left:
            left -= s.send(chunk[:min(left, len(chunk))])
    s.sendall(frame(0x9, True, 4) + b"ping")
    while True:
        opcode, payload = next_frame(s)
        if opcode == 0x8:
            raise ConnectionError("closed")
        if opcode == 0xA and payload == b"ping":
            print("open", flush=True)
            break
except OSError:
    print("closed", flush=True)
