#!/usr/bin/env python3
"""Authorised GET requests per second at the engine's REST listener with 1 and 16 keep-alive
clients, beside aria2c's RPC listener answering aria2.getVersion over HTTP in the same run.
The engine runs in a sandbox with a session bus and keyring of its own (the token lives in the
credential store). Prints one JSON object.
  bench/rest_throughput.py [BUILD_DIR] [SECONDS]     (default build-release, 5 s per figure)"""
import json
import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engine_driver import Client, Engine, Sandbox  # noqa: E402

CLIENTS = (1, 16)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.02)
    return False


class KeyringSandbox(Sandbox):
    """A sandbox whose programs reach a private session bus with an unlocked keyring."""

    def __init__(self):
        super().__init__()
        self.bus_address = "unix:path=" + os.path.join(self.root, "run", "bus")
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--address=" + self.bus_address],
                                    env=self.environment(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not os.path.exists(os.path.join(self.root, "run", "bus")) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.keyring = subprocess.Popen(["gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"],
                                        env=self.environment(), stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        self.keyring.stdin.write(b"bench-password")
        self.keyring.stdin.close()
        while time.monotonic() < deadline:
            ask = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                                  "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"],
                                 env=self.environment(), capture_output=True, text=True)
            if "boolean true" in ask.stdout:
                return
            time.sleep(0.05)
        raise RuntimeError("the keyring never took the Secret Service name")

    def environment(self):
        env = super().environment()
        env["DBUS_SESSION_BUS_ADDRESS"] = self.bus_address
        return env

    def remove(self):
        for p in (self.keyring, self.bus):
            p.terminate()
            p.wait()
        super().remove()


def load(build, port, clients, seconds, method, target, *headers, body=None):
    args = [os.path.join(build, "bench", "http_load"), str(port), str(clients), str(seconds), method, target,
            *headers]
    if body:
        args += ["--body", body]
    return json.loads(subprocess.run(args, check=True, capture_output=True, text=True).stdout)


def engine_figures(build, seconds):
    box = KeyringSandbox()
    engine = Engine(os.path.join(build, "bin", "orvaned"), box)
    try:
        client = Client(box.socket)
        port = free_port()
        client.call("settings.set", {"values": {"api.enabled": True, "api.port": port}})
        if not wait_listening(port):
            raise RuntimeError("the REST listener never came up:\n" + "".join(engine.output))
        token = client.call("settings.get", {"keys": ["api.token"]})["api.token"]
        auth = "Authorization: Bearer " + token
        out = {}
        for target, name in (("/api/v1/queues", "queues"), ("/api/v1/openapi.json", "openapi")):
            out[name] = {str(c): load(build, port, c, seconds, "GET", target, auth) for c in CLIENTS}
        client.close()
        return out
    finally:
        engine.stop()
        box.remove()


def aria2_figures(build, seconds):
    port = free_port()
    secret = "bench-secret"
    work = Sandbox()
    aria2 = subprocess.Popen(["aria2c", "--enable-rpc", f"--rpc-listen-port={port}", f"--rpc-secret={secret}",
                              "--no-conf", "--quiet", f"--dir={work.root}"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        if not wait_listening(port):
            raise RuntimeError("aria2c did not listen")
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "aria2.getVersion", "params": ["token:" + secret]})
        return {str(c): load(build, port, c, seconds, "POST", "/jsonrpc", "Content-Type: application/json", body=body)
                for c in CLIENTS}
    finally:
        aria2.terminate()
        aria2.wait()
        work.remove()


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build-release"
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    print(json.dumps({"orvaned": engine_figures(build, seconds), "aria2c_getVersion": aria2_figures(build, seconds),
                      "seconds_per_figure": seconds, "cores": os.cpu_count()}, indent=2))


if __name__ == "__main__":
    main()
