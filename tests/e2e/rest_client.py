#!/usr/bin/env python3
"""Drives the engine's REST listener with http.client and a raw socket: one keep-alive connection
across refusals and answers, a request without a Host header, and a body over the limit.
Usage: rest_client.py PORT TOKEN. Exits 1 with the first mismatch."""
import http.client
import json
import socket
import sys

PORT, TOKEN = int(sys.argv[1]), sys.argv[2]
HEADERS = ("X-Content-Type-Options", "Cache-Control", "X-Frame-Options", "Referrer-Policy")


def check(what, got, want):
    if got != want:
        sys.exit(f"{what}: got {got!r}, want {want!r}")


def check_headers(what, response):
    for name in HEADERS:
        if response.getheader(name) is None:
            sys.exit(f"{what}: no {name}")


conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=20)
auth = {"Authorization": "Bearer " + TOKEN}

# One connection: a refusal leaves it usable for the next request.
conn.request("GET", "/api/v1/queues", headers={"Authorization": "Bearer wrong"})
r = conn.getresponse()
check("wrong token status", r.status, 401)
check("wrong token body", json.loads(r.read())["error"]["reason"], "unauthorized")
check_headers("401", r)
sock = conn.sock
conn.request("GET", "/api/v1/queues", headers=auth)
r = conn.getresponse()
check("queues status", r.status, 200)
check("queues body", json.loads(r.read())[0]["name"], "main")
check("same connection", conn.sock is sock, True)
conn.request("HEAD", "/api/v1/downloads", headers=auth)
r = conn.getresponse()
check("HEAD status", r.status, 200)
check("HEAD body", r.read(), b"")
conn.request("GET", "/missing", headers=auth)
r = conn.getresponse()
check("404 status", r.status, 404)
check("404 body", r.read(), b"")
check_headers("404", r)
check("still the same connection", conn.sock is sock, True)

# A body over 2 MiB: 413 with the reader's text.
big = b'{"url":"' + b"a" * (2 * 1024 * 1024) + b'"}'
conn.request("POST", "/api/v1/downloads", body=big, headers={**auth, "Content-Type": "application/json"})
r = conn.getresponse()
check("413 status", r.status, 413)
check("413 body", r.read().decode().startswith("Failed to buffer the request body: "), True)
check_headers("413", r)
conn.close()

# http.client always sends Host, so a raw socket for a request without one.
with socket.create_connection(("127.0.0.1", PORT), timeout=20) as s:
    s.sendall(f"GET /api/v1/queues HTTP/1.1\r\nAuthorization: Bearer {TOKEN}\r\nConnection: close\r\n\r\n".encode())
    data = b""
    while chunk := s.recv(65536):
        data += chunk
head, _, body = data.partition(b"\r\n\r\n")
check("no Host status", head.split(b"\r\n")[0], b"HTTP/1.1 403 Forbidden")
check("no Host body", json.loads(body)["error"]["reason"], "bad_host")
print("rest_client: all checks passed")
