"""The opening of a connection to the engine's event socket, shared by the test clients beside it."""
import base64
import os
import sys


def switch_protocols(s, port, token):
    """Sends the upgrade request with the token and reads the answer byte by byte, so that nothing
    after it is taken from the socket; ends the script when the engine does not switch."""
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall((f"GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: Upgrade\r\n"
               f"Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {key}\r\n"
               f"Authorization: Bearer {token}\r\n\r\n").encode())
    head = b""
    while not head.endswith(b"\r\n\r\n"):
        byte = s.recv(1)
        if not byte:
            sys.exit("closed during the handshake")
        head += byte
    if not head.startswith(b"HTTP/1.1 101"):
        sys.exit(f"not switched: {head!r}")
