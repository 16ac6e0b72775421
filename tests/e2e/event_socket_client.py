#!/usr/bin/env python3
"""Follows the engine's event socket at /api/v1/events with the websockets library: the exact
refusals of upgrade requests, the chosen subprotocol, the events of a real download in order while
the client sends messages of its own, and the API token never in clear.
Usage: event_socket_client.py PORT TOKEN URL DIR. Prints "waiting for the token change" once the
download is done, then expects a "settings.changed" of api.token followed by the close frame of
the restart. Exits 1 with the first mismatch."""
import asyncio
import http.client
import json
import socket
import sys

import websockets

PORT, TOKEN, URL, DIR = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
ADDRESS = f"ws://127.0.0.1:{PORT}/api/v1/events"
UPGRADE = {"Connection": "Upgrade", "Upgrade": "websocket", "Sec-WebSocket-Version": "13",
           "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==", "Authorization": "Bearer " + TOKEN}


def check(what, got, want):
    if got != want:
        sys.exit(f"{what}: got {got!r}, want {want!r}")


def refusals():
    cases = [
        ("HEAD", {}, 405, ""),  # a HEAD answer has no body
        ("GET", {"Connection": "keep-alive"}, 400, "Connection header did not include 'upgrade'"),
        ("GET", {"Upgrade": "h2c"}, 400, "`Upgrade` header did not include 'websocket'"),
        ("GET", {"Sec-WebSocket-Version": "8"}, 400, "`Sec-WebSocket-Version` header did not include '13'"),
        ("GET", {"Sec-WebSocket-Key": None}, 400, "`Sec-WebSocket-Key` header missing"),
    ]
    for method, change, status, body in cases:
        headers = {k: v for k, v in {**UPGRADE, **change}.items() if v is not None}
        conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=20)
        conn.request(method, "/api/v1/events", headers=headers)
        r = conn.getresponse()
        check(f"{method} {change} status", r.status, status)
        check(f"{method} {change} body", r.read().decode(), body)
        conn.close()
    # Without the upgrade headers at all.
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=20)
    conn.request("GET", "/api/v1/events", headers={"Authorization": "Bearer " + TOKEN})
    r = conn.getresponse()
    check("plain GET", (r.status, r.read().decode()), (400, "Connection header did not include 'upgrade'"))
    # An HTTP/1.0 connection cannot switch protocols.
    with socket.create_connection(("127.0.0.1", PORT), timeout=20) as raw:
        lines = [f"GET /api/v1/events HTTP/1.0", f"Host: 127.0.0.1:{PORT}"]
        lines += [f"{k}: {v}" for k, v in UPGRADE.items()]
        raw.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while chunk := raw.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    check("HTTP/1.0 status", head.split(b"\r\n")[0].split(b" ")[1], b"426")
    check("HTTP/1.0 body", body.decode(), "WebSocket request couldn't be upgraded since no upgrade state was present")
    # The guard comes first: a wrong token never reaches the checks.
    conn.request("GET", "/api/v1/events", headers={"Authorization": "Bearer wrong"})
    r = conn.getresponse()
    check("wrong token", (r.status, json.loads(r.read())["error"]["reason"]), (401, "unauthorized"))
    conn.close()


def rest(method, path, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=20)
    conn.request(method, path, body=json.dumps(body) if body is not None else None,
                 headers={"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"})
    r = conn.getresponse()
    data = json.loads(r.read())
    conn.close()
    return data


async def subprotocols():
    async with websockets.connect(ADDRESS, extra_headers={"Authorization": "Bearer " + TOKEN}) as ws:
        check("no subprotocol offered", ws.subprotocol, None)
        check("no header", ws.response_headers.get("Sec-WebSocket-Protocol"), None)
        check("security header", ws.response_headers.get("X-Content-Type-Options"), "nosniff")
    async with websockets.connect(ADDRESS, subprotocols=["mine", "bearer." + TOKEN]) as ws:
        check("bearer entry chosen", ws.subprotocol, "bearer." + TOKEN)
    async with websockets.connect(ADDRESS, subprotocols=["bearer." + TOKEN, "bearer.other"]) as ws:
        check("first bearer entry", ws.subprotocol, "bearer." + TOKEN)
    # The header decides; another bearer entry is still echoed.
    async with websockets.connect(ADDRESS, subprotocols=["bearer.other"],
                                  extra_headers={"Authorization": "Bearer " + TOKEN}) as ws:
        check("echoed though not used", ws.subprotocol, "bearer.other")
    try:
        async with websockets.connect(ADDRESS, subprotocols=["bearer.other", "bearer." + TOKEN]):
            sys.exit("the first bearer entry with a wrong token was let in")
    except websockets.exceptions.InvalidStatusCode as e:
        check("first entry is checked", e.status_code, 401)


async def follow_download():
    async with websockets.connect(ADDRESS, subprotocols=["bearer." + TOKEN]) as ws:
        added = rest("POST", "/api/v1/downloads", {"url": URL, "dir": DIR})
        ident = added["id"]
        seen, downloaded, own = [], 0, 0
        while True:
            # What the client sends has no effect on the stream.
            await ws.send("hello")
            await ws.send(b"\x00\x01")
            await ws.ping()
            own += 1
            message = await asyncio.wait_for(ws.recv(), 30)
            check("text message", type(message), str)
            event = json.loads(message)
            check("type first", next(iter(event)), "type")
            if event["type"] == "download.progress" and event["id"] == ident:
                if event["downloaded"] < downloaded:
                    sys.exit(f"progress went back: {event}")
                downloaded = event["downloaded"]
            if event["type"] in ("download.added", "download.updated") and event["download"]["id"] == ident:
                seen.append(event["download"]["state"])
                if event["download"]["state"] == "completed":
                    break
        check("first event", seen[0], "pending")
        check("last state", seen[-1], "completed")
        if "downloading" not in seen:
            sys.exit(f"no downloading state among {seen}")
        print("download followed", flush=True)

        print("waiting for the token change", flush=True)
        while True:
            try:
                event = json.loads(await asyncio.wait_for(ws.recv(), 60))
            except websockets.exceptions.ConnectionClosed as closed:
                sys.exit(f"closed before the token change: {closed}")
            if event["type"] == "settings.changed" and "api.token" in event["values"]:
                break
        check("token masked", event["values"]["api.token"], "***")
        # The restart closes the stream with a close frame that has no status code.
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 60)
        except websockets.exceptions.ConnectionClosed as closed:
            check("close code", closed.rcvd.code if closed.rcvd else None, 1005)
        print("closed by the restart", flush=True)


refusals()
asyncio.run(subprotocols())
asyncio.run(follow_download())
print("event_socket_client: all checks passed")
