#!/usr/bin/env python3
"""Messages per second through the browser bridge: orvane-nmh run as a browser runs it, with a real
engine behind it, for "ping" (one engine call) and for "add_download" (reading the confirmation
setting, then adding; the addresses point at a closed local port, so each download fails at once
instead of transferring). Each kind is measured twice: one message at a time, waiting for its
reply (the extension's usual pattern), and all messages written at once (the bridge still handles
them one by one).

    bench/bridge_messages.py BUILD_DIR [MESSAGES]

Prints one JSON object per measurement.
"""
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engine_driver import Engine, Sandbox  # noqa: E402

ORIGIN = "chrome-extension://gnfbelgpmkbodkpahmhkjndbfgcmkjpl/"


def frame(message):
    body = json.dumps(message).encode()
    return struct.pack("<I", len(body)) + body


def read_reply(stream):
    header = stream.read(4)
    if len(header) < 4:
        raise RuntimeError("the bridge ended its output")
    (n,) = struct.unpack("<I", header)
    return json.loads(stream.read(n))


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(bridge, env, messages, pipelined):
    process = subprocess.Popen([bridge, ORIGIN], env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    # The first message connects; it is not counted.
    process.stdin.write(frame({"type": "ping"}))
    process.stdin.flush()
    read_reply(process.stdout)
    start = time.monotonic()
    if pipelined:
        # Written from a thread: the replies fill the bridge's output meanwhile.
        data = b"".join(frame(m) for m in messages)
        writer = threading.Thread(target=lambda: (process.stdin.write(data), process.stdin.flush()))
        writer.start()
        replies = [read_reply(process.stdout) for _ in messages]
        writer.join()
    else:
        replies = []
        for m in messages:
            process.stdin.write(frame(m))
            process.stdin.flush()
            replies.append(read_reply(process.stdout))
    elapsed = time.monotonic() - start
    process.stdin.close()
    process.wait(30)
    failed = [r for r in replies if not r.get("ok")]
    if failed:
        raise RuntimeError(f"{len(failed)} messages failed, such as {failed[0]}")
    return elapsed


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 2000
    install = tempfile.mkdtemp(prefix="orvane-bridge-bench-")
    sandbox = Sandbox()
    try:
        bridge = os.path.join(install, "orvane-nmh")
        shutil.copy2(os.path.join(build, "bin", "orvane-nmh"), bridge)
        engine = Engine(os.path.join(build, "bin", "orvaned"), sandbox)
    except Exception:
        sandbox.remove()
        shutil.rmtree(install, ignore_errors=True)
        raise
    try:
        env = sandbox.environment()
        port = closed_port()
        kinds = {
            "ping": [{"type": "ping", "rid": i} for i in range(count)],
            "add_download": [{"type": "add_download", "rid": i, "url": f"http://127.0.0.1:{port}/f{i}.bin"}
                             for i in range(count)],
        }
        for kind, messages in kinds.items():
            for pipelined in (False, True):
                elapsed = run(bridge, env, messages, pipelined)
                print(json.dumps({"kind": kind, "pipelined": pipelined, "messages": count,
                                  "seconds": round(elapsed, 3), "per_second": round(count / elapsed)}))
    finally:
        engine.stop()
        sandbox.remove()
        shutil.rmtree(install, ignore_errors=True)


main()
