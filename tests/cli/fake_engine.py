#!/usr/bin/env python3
"""A stand-in engine for the command-line client's tests, written apart from the C++ code.

    fake_engine.py SOCKET SCENARIO LOG

Listens on the Unix socket SOCKET and speaks the engine's framing (4-byte little-endian length,
one JSON text). Every request payload is appended to LOG as received, one per line. SCENARIO is
a JSON object:

  "downloads": [Download objects]   served by "download.list" (states, offset, limit honoured)
                                    and "download.get" unless a reply is scripted
  "queues": [Queue objects]         served by "queue.list"
  "replies": {method: reply or [reply, ...]}  consumed in order; the last one repeats
  "events": [Event objects]         sent after "events.subscribe" is answered
  "after_events": "close"           close the connection once the events are sent
  "tick_events": [Event objects]    sent over and over after "events.subscribe", one every
                                    "tick_ms" (default 10), until the connection is gone
  "close_after": method             close the connection after answering that method
  "export_text": text               what "export.run" writes to its (private) path

A reply is {"result": v}, {"error": v}, {"no_result": true}, {"close": true} (close without an
answer), {"pad_result_to": n} (a result string sized so the whole payload is n bytes) or
{"announce": n} (a frame header announcing n bytes, then close), {"frames": [text, ...]} (raw payloads
sent as frames, "{id}" replaced by the request's id), {"hold": true, "result": v} (answered only
after the next reply with "release": true has been sent). "listen_as": uid makes the socket's
owner, as the peer sees it, another user (needs root). "backlog": n and "accept_after_ms": ms
let connections queue up, and the queue fill, before the first accept. Prints "ready" when
listening.
"""
import json
import os
import socket
import struct
import sys
import threading
import time


def main():
    sock_path, scenario_path, log_path = sys.argv[1:4]
    with open(scenario_path, encoding="utf-8") as f:
        scenario = json.load(f)
    lock = threading.Lock()
    replies = {k: (v if isinstance(v, list) else [v]) for k, v in scenario.get("replies", {}).items()}

    os.makedirs(os.path.dirname(sock_path), mode=0o700, exist_ok=True)
    if os.path.exists(sock_path):
        os.unlink(sock_path)
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(sock_path)
    os.chmod(sock_path, 0o600)
    if "listen_as" in scenario:
        # The peer sees the credentials that were ours when listen() was called.
        os.setresgid(scenario["listen_as"], scenario["listen_as"], scenario["listen_as"])
        os.setresuid(scenario["listen_as"], scenario["listen_as"], scenario["listen_as"])
    server.listen(scenario.get("backlog", 16))
    print("ready", flush=True)
    if "accept_after_ms" in scenario:
        time.sleep(scenario["accept_after_ms"] / 1000)

    def next_reply(method):
        with lock:
            queue = replies.get(method)
            if not queue:
                return None
            return queue.pop(0) if len(queue) > 1 else queue[0]

    def served(method, params):
        downloads = scenario.get("downloads", [])
        if method == "download.list":
            states = params.get("states") if isinstance(params, dict) else None
            matching = [d for d in downloads if not states or d.get("state") in states]
            offset = params.get("offset") or 0
            limit = params.get("limit")
            limit = 100000 if limit is None else limit
            return {"result": {"items": matching[offset:offset + limit], "total": len(matching)}}
        if method == "download.get":
            for d in downloads:
                if d.get("id") == params.get("id"):
                    return {"result": d}
            return {"error": {"code": -32000, "message": "not found: %s" % params.get("id"), "reason": "not_found"}}
        if method == "queue.list":
            return {"result": scenario.get("queues", [])}
        if method == "export.run":
            path = params.get("path", "")
            folder = os.path.dirname(path)
            # The client hands over a private file: refuse anything else.
            temporary = os.path.basename(path).startswith("orvane-export-")
            if temporary and (os.stat(folder).st_mode & 0o777 != 0o700 or os.stat(path).st_mode & 0o777 != 0o600):
                return {"error": {"code": -32000, "message": "export file is not private", "reason": "invalid"}}
            with open(path, "w", encoding="utf-8") as f:
                f.write(scenario.get("export_text", ""))
            return {"result": {"count": len(downloads)}}
        return {"result": {"ok": True}}

    send_lock = threading.Lock()

    def send(conn, payload):
        with send_lock:
            conn.sendall(struct.pack("<I", len(payload)) + payload)

    def note(event):
        return json.dumps({"jsonrpc": "2.0", "method": "event", "params": event}, separators=(",", ":")).encode()

    def tick(conn):
        try:
            while True:
                for event in scenario["tick_events"]:
                    send(conn, note(event))
                    time.sleep(scenario.get("tick_ms", 10) / 1000)
        except OSError:
            return

    def serve(conn):
        held = []
        with conn:
            while True:
                header = b""
                while len(header) < 4:
                    chunk = conn.recv(4 - len(header))
                    if not chunk:
                        return
                    header += chunk
                (n,) = struct.unpack("<I", header)
                body = b""
                while len(body) < n:
                    chunk = conn.recv(min(1 << 20, n - len(body)))
                    if not chunk:
                        return
                    body += chunk
                with lock:
                    with open(log_path, "ab") as log:
                        log.write(body + b"\n")
                request = json.loads(body)
                method = request.get("method", "")
                params = request.get("params")
                rid = request.get("id")
                reply = next_reply(method)
                if reply is None:
                    reply = served(method, params if isinstance(params, dict) else {})
                if reply.get("close"):
                    return
                if "frames" in reply:
                    for text in reply["frames"]:
                        send(conn, text.replace("{id}", json.dumps(rid)).encode())
                    continue
                if reply.get("hold"):
                    held.append((rid, reply.get("result")))
                    continue
                if "announce" in reply:
                    conn.sendall(struct.pack("<I", reply["announce"]) + b"{}")
                    return
                message = {"jsonrpc": "2.0", "id": rid}
                if "pad_result_to" in reply:
                    message["result"] = ""
                    bare = len(json.dumps(message, separators=(",", ":")).encode())
                    message["result"] = "x" * (reply["pad_result_to"] - bare)
                elif "error" in reply:
                    message["error"] = reply["error"]
                elif not reply.get("no_result"):
                    message["result"] = reply.get("result")
                send(conn, json.dumps(message, separators=(",", ":")).encode())
                if reply.get("release"):
                    for held_id, result in held:
                        send(conn, json.dumps({"id": held_id, "jsonrpc": "2.0", "result": result}).encode())
                    held.clear()
                if method == "events.subscribe":
                    for event in scenario.get("events", []):
                        send(conn, note(event))
                    if "tick_events" in scenario:
                        threading.Thread(target=tick, args=(conn,), daemon=True).start()
                    if scenario.get("after_events") == "close":
                        return
                if scenario.get("close_after") == method:
                    return

    while True:
        conn, _ = server.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
