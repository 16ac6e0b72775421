"""Runs orvaned in a private sandbox for benchmarks and talks to it over its local socket
(length-prefixed JSON-RPC frames), with the process figures a benchmark reads from /proc."""
import json
import os
import shutil
import socket
import statistics
import struct
import subprocess
import tempfile
import threading
import time

READY_LINE = "orvaned ready"
PIPE_PREFIX = "\\\\.\\pipe\\"


class EngineError(RuntimeError):
    pass


class Sandbox:
    """Folders and variables that keep the engine away from the user's own files and engine."""

    def __init__(self, parent=None):
        self.root = tempfile.mkdtemp(prefix="orvane-engine-", dir=parent)
        for sub in ("run", "home", "share", "config", "cache", "state", "tmp"):
            os.mkdir(os.path.join(self.root, sub), 0o700)
        self.pipe = "bench-" + os.path.basename(self.root).rsplit("-", 1)[-1]

    @property
    def socket(self):
        return os.path.join(self.root, "run", "orvane", self.pipe)

    def environment(self):
        env = {k: os.environ[k] for k in ("PATH",) if k in os.environ}
        r = self.root
        env.update({
            "ORVANE_DATA_DIR": os.path.join(r, "data"), "ORVANE_PIPE": self.pipe,
            "XDG_RUNTIME_DIR": os.path.join(r, "run"), "HOME": os.path.join(r, "home"),
            "XDG_DATA_HOME": os.path.join(r, "share"), "XDG_CONFIG_HOME": os.path.join(r, "config"),
            "XDG_CACHE_HOME": os.path.join(r, "cache"), "XDG_STATE_HOME": os.path.join(r, "state"),
            "TMPDIR": os.path.join(r, "tmp"), "NO_COLOR": "1",
        })
        return env

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


def cpu_seconds(pid):
    """User + system time of every thread of `pid` so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # After the name: state is field 3, so utime (14) and stime (15) sit at 11 and 12 here.
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def memory_mib(pid):
    """(VmRSS, VmHWM) of `pid` in MiB."""
    found = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                found[key] = int(value.split()[0]) / 1024
    return found["VmRSS"], found["VmHWM"]


def reset_peak_rss(pid):
    """Starts VmHWM afresh from the current RSS, so that a later peak belongs to what came
    after; False where the kernel does not allow it."""
    try:
        with open(f"/proc/{pid}/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class Engine:
    """orvaned started in `sandbox`; ready once its ready line was printed."""

    def __init__(self, program, sandbox, limit=20.0):
        self.sandbox = sandbox
        self.output = []
        self._ready = threading.Event()
        self.process = subprocess.Popen([program], env=sandbox.environment(), stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self._reader = threading.Thread(target=self._read_output, daemon=True)
        self._reader.start()
        if not self._ready.wait(limit):
            self.stop()
            raise EngineError("orvaned did not get ready:\n" + "".join(self.output))

    def _read_output(self):
        for raw in self.process.stdout:
            line = raw.decode(errors="replace")
            self.output.append(line)
            if READY_LINE in line:
                self._ready.set()
        self._ready.set()  # the output ended: the waiter sees a failure, not the deadline

    @property
    def pid(self):
        return self.process.pid

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(5)


class Client:
    """One connection to the engine's socket: calls, and the event notifications met meanwhile."""

    def __init__(self, path, limit=10.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(limit)
        self.sock.connect(path)
        self._next_id = 0
        self._events = []

    def close(self):
        self.sock.close()

    def _send(self, message):
        body = json.dumps(message).encode()
        self.sock.sendall(struct.pack("<I", len(body)) + body)

    def _read_exact(self, n):
        parts = []
        while n:
            chunk = self.sock.recv(min(n, 1 << 20))
            if not chunk:
                raise EngineError("the engine closed the connection")
            parts.append(chunk)
            n -= len(chunk)
        return b"".join(parts)

    def _read_message(self):
        (n,) = struct.unpack("<I", self._read_exact(4))
        return json.loads(self._read_exact(n))

    def call(self, method, params=None):
        self._next_id += 1
        self._send({"id": self._next_id, "jsonrpc": "2.0", "method": method, "params": params or {}})
        while True:
            m = self._read_message()
            if m.get("method") == "event":
                self._events.append(m["params"])
                continue
            if m.get("id") != self._next_id:
                continue
            if "error" in m:
                raise EngineError(f"{method}: {m['error']}")
            return m["result"]

    def next_event(self, deadline):
        """The oldest event not handed out yet; waits for one until `deadline` (time.monotonic)."""
        if self._events:
            return self._events.pop(0)
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise EngineError("no event before the deadline")
            self.sock.settimeout(left)
            m = self._read_message()
            if m.get("method") == "event":
                return m["params"]


def wait_download_end(client, download_id, limit):
    """Reads events until `download_id` ends; gives (final state, time.monotonic() of that event,
    the most connections its progress events reported, {state: time.monotonic() first seen})."""
    deadline = time.monotonic() + limit
    most = 0
    states = {}
    while True:
        event = client.next_event(deadline)
        kind = event.get("type")
        if kind == "download.progress" and event.get("id") == download_id:
            most = max(most, event.get("connections", 0))
        elif kind in ("download.added", "download.updated") and event["download"]["id"] == download_id:
            state = event["download"]["state"]
            states.setdefault(state, time.monotonic())
            if state in ("completed", "failed", "link_expired"):
                return state, states[state], most, states


def print_results(size_mib, results):
    """One JSON object with the figures of every tool, then a small table of them."""
    print(json.dumps({"size_mib": size_mib, "results": results}))
    anon = all("peak_anon_mib" in r for r in results.values())
    print(f"{'tool':10} {'wall s':>8} {'CPU s':>8} {'peak RSS MiB':>13}" + (f" {'peak anon MiB':>14}" if anon else ""))
    for name, r in results.items():
        line = f"{name:10} {r['wall_s']:8.2f} {r['cpu_s']:8.2f} {r['peak_rss_mib']:13.1f}"
        print(line + (f" {r['peak_anon_mib']:14.1f}" if anon else ""))


def same_bytes(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def measure_download(engine, client, params, limit=3600):
    """Adds one download (events subscribed already) and waits for it to complete: wall seconds from
    the add, the engine's CPU seconds over that time, its peak RSS (reset just before where the
    kernel allows it) and the most connections seen."""
    reset_peak_rss(engine.pid)
    cpu_before = cpu_seconds(engine.pid)
    start = time.monotonic()
    added = client.call("download.add", params)
    state, ended, most, _ = wait_download_end(client, added["id"], limit)
    if state != "completed":
        raise RuntimeError("the engine's download ended " + state)
    cpu = cpu_seconds(engine.pid) - cpu_before
    _, peak = memory_mib(engine.pid)
    return {"wall_s": ended - start, "cpu_s": cpu, "peak_rss_mib": peak, "connections": most}


def load_line():
    """The machine's load as `uptime` prints it: figures of a loaded machine read as ratios only."""
    return subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()


def run_interleaved(tools, address, content, work, runs, file_name="big.bin"):
    """`runs` rounds of run_each (so a burst of load elsewhere hits every tool alike); per tool the
    median of each figure, `same_bytes` only when every run wrote the content."""
    seen = {}
    for _ in range(runs):
        for name, figures in run_each(tools, address, content, work, file_name).items():
            seen.setdefault(name, []).append(figures)
    out = {}
    for name, measured in seen.items():
        keys = [k for k in measured[0] if k != "same_bytes"]
        out[name] = {k: round(statistics.median(m[k] for m in measured), 3) for k in keys}
        out[name]["same_bytes"] = all(m["same_bytes"] for m in measured)
        out[name]["runs"] = len(measured)
    return out


def print_rows(rows):
    """The rows of (work, ours, peer, ratio, goal, met) as a table; `met` None where no goal."""
    head = f"| {'work':<48} | {'orvaned':>10} | {'peer':>22} | {'ratio':>6} | {'goal':<22} | met |"
    print(head)
    print("|" + "|".join("-" * (len(c) + 0) for c in head.split("|")[1:-1]) + "|")
    for work, ours, peer, ratio, goal, met in rows:
        mark = "-" if met is None else "yes" if met else "NO"
        print(f"| {work:<48} | {ours:>10} | {peer:>22} | {ratio:>6} | {goal:<22} | {mark:>3} |")


def run_each(tools, address, content, work, file_name="big.bin"):
    """Runs each (name, run(address, folder)) into a folder of its own under `work`, one after the
    other, and notes whether the file it wrote equals `content`."""
    results = {}
    for name, run in tools:
        folder = os.path.join(work, name)
        os.makedirs(folder)
        results[name] = run(address, folder)
        results[name]["same_bytes"] = same_bytes(content, os.path.join(folder, file_name))
        subprocess.run(["rm", "-rf", folder])
    return results
