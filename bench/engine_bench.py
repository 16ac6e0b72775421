#!/usr/bin/env python3
"""The engine's figures beside its peers, all in one run: many small files, the 1 GiB download's
peak RSS and CPU, idle RSS, request round trips, 20,000 queued adds, a speed limit's smoothness and
the steadiness of progress. The engine is driven over its socket exactly as a client drives it;
nginx on 127.0.0.1 serves, files land on /dev/shm.

Every scenario runs RUNS times, the tools of one scenario interleaved (so a burst of load elsewhere
hits all of them); the figures are medians. Beside each figure: the peer's, the ratio and the goal.
Counts that do not depend on the machine's load sit beside the times: requests per file (from
nginx's access log), bytes per 1 s window of a limited download, the largest step of the progress
counter.

Prints one JSON object per figure, then a table.

usage: bench/engine_bench.py [--runs N] [--only NAME,...] [BUILD_DIR]
       (a release build: ORVANE_BUILD_DIR=build-release ORVANE_SANITIZE=OFF ORVANE_BUILD_TYPE=Release
       scripts/build orvaned rpc_bench seg_get; aria2c, curl and nginx from scripts/setup)
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from engine_driver import Client, Engine, EngineError, Sandbox, cpu_seconds, memory_mib
from local_server import free_port, wait_listening
import segmented_throughput

SHM = "/dev/shm"
SMALL_FILES = 500
SMALL_SIZE = 256 << 10
QUEUED_BATCHES = 20
QUEUED_BATCH = 1000
PAGE_ROWS = 2000
LIMITED_RATES = (64 << 10, 8 << 10)
LIMITED_SECONDS = 10
STEADY_RATE = "2m"  # nginx limit_rate: 2 MiB/s on one connection
STEADY_SIZE = 24 << 20
IDLE_SECONDS = 2.0
ROUND_TRIP_SECONDS = 3.0


class Nginx:
    """nginx serving `root` on a free port; with its access log when requests are counted.
    Any path that names no file is answered with /any.bin, so many distinct addresses cost one file."""

    def __init__(self, root, work, limit_rate=None, http_extra=""):
        self.port = free_port()
        self.log = os.path.join(work, "access.log")
        limit = f"limit_rate {limit_rate};" if limit_rate else ""
        limit += http_extra
        conf = os.path.join(work, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off; worker_processes 2; pid {work}/nginx.pid; error_log {work}/error.log;
events {{ worker_connections 1024; }}
http {{ log_format counted '$request_uri $http_range'; access_log {self.log} counted; sendfile on; {limit}
  keepalive_requests 100000;
  client_body_temp_path {work}; proxy_temp_path {work}; fastcgi_temp_path {work};
  uwsgi_temp_path {work}; scgi_temp_path {work};
  server {{ listen 127.0.0.1:{self.port}; root {root}; location / {{ try_files $uri /any.bin =404; }} }} }}
""")
        self.process = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", work],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_listening(self.port):
            self.stop()
            sys.exit("nginx did not start")

    def url(self, path):
        return f"http://127.0.0.1:{self.port}/{path}"

    def requests(self):
        """Requests logged so far (the probe's connection check of wait_listening logs none)."""
        try:
            with open(self.log) as f:
                return sum(1 for _ in f)
        except FileNotFoundError:
            return 0

    def reset_log(self):
        open(self.log, "w").close()
        # nginx keeps writing to its open file descriptor, which truncation keeps valid.

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Bench:
    def __init__(self, build, root):
        self.build = build
        self.root = root
        self.orvaned = os.path.join(build, "bin", "orvaned")
        os.chmod(root, 0o755)  # nginx's workers run as another user

    def folder(self, prefix):
        path = tempfile.mkdtemp(prefix=prefix, dir=self.root)
        os.chmod(path, 0o755)
        return path

    def engine(self):
        sandbox = Sandbox(self.root)
        engine = Engine(self.orvaned, sandbox)
        client = Client(sandbox.socket, limit=120)
        client.call("events.subscribe")
        return sandbox, engine, client


def close_engine(sandbox, engine, client):
    client.close()
    engine.stop()
    sandbox.remove()


def wait_all_completed(client, ids, limit):
    """Reads events until every id completed; gives time.monotonic() of the last."""
    left = set(ids)
    deadline = time.monotonic() + limit
    for i in ids:
        got = client.call("download.get", {"id": i})
        if got["state"] == "completed":
            left.discard(i)
    while left:
        event = client.next_event(deadline)
        if event.get("type") in ("download.added", "download.updated"):
            d = event["download"]
            if d["id"] in left and d["state"] in ("completed", "failed", "link_expired"):
                if d["state"] != "completed":
                    raise EngineError(f"{d['id']} ended {d['state']}: {d.get('error_message')}")
                left.discard(d["id"])
    return time.monotonic()


# ---- many small files ----

def small_files_engine(bench, server, names, out):
    sandbox, engine, client = bench.engine()
    try:
        server.reset_log()
        started = time.monotonic()
        items = [{"url": server.url(n), "dir": out, "filename": n} for n in names]
        added = client.call("download.addBatch", {"items": items})
        answered = time.monotonic()
        ended = wait_all_completed(client, added["ids"], 600)
        return {"wall_s": ended - started, "add_batch_s": answered - started,
                "requests_per_file": server.requests() / len(names)}
    finally:
        close_engine(sandbox, engine, client)


def small_files_aria2(server, names, out):
    server.reset_log()
    listing = os.path.join(out, "list.txt")
    with open(listing, "w") as f:
        for n in names:
            f.write(f"{server.url(n)}\n  out={n}\n")
    started = time.monotonic()
    subprocess.run(["aria2c", "-q", "-j8", "--file-allocation=none", "--allow-overwrite=true", "-d", out, "-i",
                    listing], check=True)
    return {"wall_s": time.monotonic() - started, "requests_per_file": server.requests() / len(names)}


def small_files(bench, runs):
    serve = bench.folder("serve-")
    for i in range(SMALL_FILES):
        with open(os.path.join(serve, f"f{i:04}.bin"), "wb") as f:
            f.write(os.urandom(SMALL_SIZE))
    names = [f"f{i:04}.bin" for i in range(SMALL_FILES)]
    server = Nginx(serve, bench.folder("nginx-"))
    seen = {"orvaned": [], "aria2c": []}
    try:
        for _ in range(runs):
            for tool in seen:
                out = bench.folder("out-")
                figures = small_files_engine(bench, server, names, out) if tool == "orvaned" else \
                    small_files_aria2(server, names, out)
                seen[tool].append(figures)
                shutil.rmtree(out, ignore_errors=True)
    finally:
        server.stop()
        shutil.rmtree(serve, ignore_errors=True)
    return seen


# ---- idle RSS ----

def idle_engine(bench):
    sandbox, engine, client = bench.engine()
    try:
        time.sleep(IDLE_SECONDS)  # the figure is defined as the RSS after this long up
        rss, _ = memory_mib(engine.pid)
        threads = len(os.listdir(f"/proc/{engine.pid}/task"))
        return {"idle_rss_mib": rss, "threads": threads}
    finally:
        close_engine(sandbox, engine, client)


def aria2_rpc(bench):
    """aria2c with RPC on a free port; gives (process, port)."""
    port = free_port()
    process = subprocess.Popen(["aria2c", "--enable-rpc", f"--rpc-listen-port={port}", "-q",
                                f"--dir={bench.root}"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_listening(port):
        process.kill()
        sys.exit("aria2c did not listen")
    return process, port


def idle_aria2(bench):
    process, _ = aria2_rpc(bench)
    try:
        time.sleep(IDLE_SECONDS)
        rss, _ = memory_mib(process.pid)
        return {"idle_rss_mib": rss, "threads": len(os.listdir(f"/proc/{process.pid}/task"))}
    finally:
        process.terminate()
        process.wait()


def idle(bench, runs):
    seen = {"orvaned": [], "aria2c": []}
    for _ in range(runs):
        seen["orvaned"].append(idle_engine(bench))
        seen["aria2c"].append(idle_aria2(bench))
    return seen


# ---- round trips ----

def rpc_bench_rates(bench):
    program = os.path.join(bench.build, "bench", "rpc_bench")
    if not os.path.exists(program):
        return {}
    out = subprocess.run([program, "--benchmark_format=json", f"--benchmark_min_time={ROUND_TRIP_SECONDS / 2}"],
                         capture_output=True, text=True, check=True,
                         env={**os.environ, "TMPDIR": bench.root,
                              "ORVANE_BENCH_ORVANED": os.path.join(bench.build, "bin", "orvaned")})
    rates = {}
    for b in json.loads(out.stdout)["benchmarks"]:
        threads = b.get("threads", 1)
        rates[f"rps_{threads}_clients"] = b["items_per_second"]
    if "rps_1_clients" in rates:
        rates["round_trip_us"] = 1e6 / rates["rps_1_clients"]
    return rates


def aria2_round_trips(bench):
    import http.client
    process, port = aria2_rpc(bench)
    try:
        conn = http.client.HTTPConnection("127.0.0.1", port)
        body = json.dumps({"jsonrpc": "2.0", "id": "1", "method": "aria2.getVersion"})
        count = 0
        deadline = time.monotonic() + ROUND_TRIP_SECONDS
        started = time.monotonic()
        while time.monotonic() < deadline:
            conn.request("POST", "/jsonrpc", body, {"Content-Type": "application/json"})
            conn.getresponse().read()
            count += 1
        rate = count / (time.monotonic() - started)
        return {"rps_1_clients": rate, "round_trip_us": 1e6 / rate}
    finally:
        process.terminate()
        process.wait()


def round_trips(bench, runs):
    seen = {"orvaned": [], "aria2c": []}
    for _ in range(runs):
        seen["orvaned"].append(rpc_bench_rates(bench))
        seen["aria2c"].append(aria2_round_trips(bench))
    return seen


# ---- 20,000 queued adds ----

def queued_adds(bench, runs):
    serve = bench.folder("serve-")
    with open(os.path.join(serve, "any.bin"), "wb") as f:
        f.write(os.urandom(4096))
    server = Nginx(serve, bench.folder("nginx-"))
    seen = {"orvaned": []}
    try:
        for _ in range(runs):
            seen["orvaned"].append(queued_adds_once(bench, server))
    finally:
        server.stop()
        shutil.rmtree(serve, ignore_errors=True)
    return seen


def queued_adds_once(bench, server):
    sandbox, engine, client = bench.engine()
    out = bench.folder("out-")
    try:
        idle_rss, _ = memory_mib(engine.pid)
        times = []
        for b in range(QUEUED_BATCHES):
            items = [{"url": server.url(f"q{b}-{i}.bin"), "dir": out, "start": False} for i in range(QUEUED_BATCH)]
            started = time.monotonic()
            client.call("download.addBatch", {"items": items})
            times.append(time.monotonic() - started)
        # The probes after the adds run on; the page is read once they are done.
        deadline = time.monotonic() + 600
        while client.call("download.list", {"states": ["pending", "probing"], "limit": 1})["total"]:
            if time.monotonic() > deadline:
                raise EngineError("the probes never ended")
            time.sleep(0.2)
        rss, _ = memory_mib(engine.pid)
        started = time.monotonic()
        page = client.call("download.list", {"offset": 0, "limit": PAGE_ROWS})["items"]
        page_s = time.monotonic() - started
        if len(page) != PAGE_ROWS:
            raise EngineError(f"a page of {PAGE_ROWS} rows held {len(page)}")
        return {"add_batch_median_s": statistics.median(times), "add_batch_max_s": max(times),
                "rss_over_idle_mib": rss - idle_rss, "page_s": page_s}
    finally:
        close_engine(sandbox, engine, client)
        shutil.rmtree(out, ignore_errors=True)


# ---- speed limit and progress ----

def progress_trace(client, download_id, seconds):
    """(time since the first call, downloaded, speed) of every progress event of the download during
    `seconds`, and of the end when it comes first."""
    started = time.monotonic()
    deadline = started + seconds
    trace = []
    while time.monotonic() < deadline:
        try:
            event = client.next_event(deadline)
        except (EngineError, TimeoutError, OSError):
            break
        if event.get("type") == "download.progress" and event.get("id") == download_id:
            trace.append((time.monotonic() - started, event["downloaded"], event["speed"]))
        if event.get("type") == "download.updated" and event["download"]["id"] == download_id and \
                event["download"]["state"] in ("completed", "failed"):
            break
    return trace


def window_rates(trace, window=1.0):
    """Bytes per `window` seconds from the trace, over whole windows after the first progress.
    The counter is read between two progress events by straight interpolation: windows start on
    an event, so reading it as a step would put a whole event in or out of a window by a
    microsecond of delivery jitter (a quarter of the rate at 8 KiB/s)."""
    if len(trace) < 2:
        return []
    rates = []
    t0 = trace[0][0]

    def at(t):
        for (s0, d0, _), (s1, d1, _) in zip(trace, trace[1:]):
            if s0 <= t <= s1:
                return d0 + (d1 - d0) * (t - s0) / (s1 - s0) if s1 > s0 else d1
        return trace[-1][1]

    t = t0
    while t + window <= trace[-1][0]:
        rates.append((at(t + window) - at(t)) / window)
        t += window
    return rates


def limited(bench, runs):
    serve = bench.folder("serve-")
    with open(os.path.join(serve, "any.bin"), "wb") as f:
        f.write(os.urandom(8 << 20))
    server = Nginx(serve, bench.folder("nginx-"))
    seen = {}
    try:
        for _ in range(runs):
            for rate in LIMITED_RATES:
                seen.setdefault(f"orvaned {rate >> 10} KiB/s", []).append(limited_once(bench, server, rate))
    finally:
        server.stop()
        shutil.rmtree(serve, ignore_errors=True)
    return seen


def limited_once(bench, server, rate):
    sandbox, engine, client = bench.engine()
    out = bench.folder("out-")
    try:
        client.call("settings.set", {"values": {"speed.global_limit": rate}})
        added = client.call("download.add", {"url": server.url("limited.bin"), "dir": out})
        trace = progress_trace(client, added["id"], LIMITED_SECONDS)
        rates = window_rates(trace)
        worst = max((abs(r - rate) / rate for r in rates), default=None)
        moving = [b[0] for a, b in zip([(0.0, 0, 0)] + trace, trace) if b[1] != a[1]]
        gaps = [b - a for a, b in zip(moving, moving[1:])]
        return {"first_progress_s": moving[0] if moving else float("inf"),
                "longest_still_s": max(gaps, default=float("inf")),
                "worst_window_off_pct": 100 * worst if worst is not None else float("inf")}
    finally:
        close_engine(sandbox, engine, client)
        shutil.rmtree(out, ignore_errors=True)


def steady(bench, runs):
    serve = bench.folder("serve-")
    with open(os.path.join(serve, "any.bin"), "wb") as f:
        f.write(os.urandom(STEADY_SIZE))
    # nginx sends up to sendfile_max_chunk (2 MiB by default) before each pause of a limited
    # response: at 2 MiB/s that is one burst a second, which no client could show as a steady speed.
    server = Nginx(serve, bench.folder("nginx-"), limit_rate=STEADY_RATE, http_extra=" sendfile_max_chunk 64k;")
    seen = {"orvaned": []}
    try:
        for _ in range(runs):
            seen["orvaned"].append(steady_once(bench, server))
    finally:
        server.stop()
        shutil.rmtree(serve, ignore_errors=True)
    return seen


def steady_once(bench, server):
    sandbox, engine, client = bench.engine()
    out = bench.folder("out-")
    try:
        added = client.call("download.add", {"url": server.url("steady.bin"), "dir": out, "connections": 1})
        trace = progress_trace(client, added["id"], 8)
        steps = [b[1] - a[1] for a, b in zip(trace, trace[1:])]

        def worst_after(seconds):
            after = [(t, d, s) for t, d, s in trace if t >= trace[0][0] + seconds]
            if len(after) < 2:
                return float("inf")
            # The real rate is what the counter moved, not nginx's nominal limit (its pauses round to
            # whole milliseconds, so it sends a little less).
            real = (after[-1][1] - after[0][1]) / (after[-1][0] - after[0][0])
            return 100 * max(abs(s - real) / real for _, _, s in after)

        return {"largest_step_kib": max(steps, default=0) / 1024, "real_rate_mib_s":
                (trace[-1][1] - trace[0][1]) / (trace[-1][0] - trace[0][0]) / (1 << 20) if len(trace) > 1 else 0,
                "worst_speed_off_pct": worst_after(1.0), "worst_speed_off_after_2s_pct": worst_after(2.0)}
    finally:
        close_engine(sandbox, engine, client)
        shutil.rmtree(out, ignore_errors=True)


# ---- the 1 GiB download ----

def large(bench, runs):
    results = segmented_throughput.scenario(bench.build, bench.root, "1 GiB, 8 connections", 1 << 30, 8, None, runs)
    seen = {}
    for tool in ("orvaned", "aria2c", "curl"):
        if tool in results:
            seen[tool] = [{k: results[tool][k] for k in ("wall_s", "cpu_s", "peak_rss_mib")}]
    return seen


SCENARIOS = {
    "small_files": small_files,
    "large": large,
    "idle": idle,
    "round_trips": round_trips,
    "queued_adds": queued_adds,
    "limited": limited,
    "steady": steady,
}

# (scenario, figure): the goal as text, and a test of the engine's median against the peer's.
GOALS = {
    ("small_files", "wall_s"): ("<= aria2c", lambda v, p: p is not None and v <= p),
    ("small_files", "requests_per_file"): ("<= 2", lambda v, p: v <= 2),
    ("large", "peak_rss_mib"): ("<= aria2c", lambda v, p: p is not None and v <= p),
    ("large", "cpu_s"): ("<= 0.8 x aria2c", lambda v, p: p is not None and v <= 0.8 * p),
    ("idle", "idle_rss_mib"): ("<= 12", lambda v, p: v <= 12),
    ("round_trips", "rps_1_clients"): (">= 4 x aria2c", lambda v, p: p is not None and v >= 4 * p),
    ("round_trips", "rps_16_clients"): (">= 150000", lambda v, p: v >= 150000),
    ("queued_adds", "add_batch_max_s"): ("<= 0.2", lambda v, p: v <= 0.2),
    ("queued_adds", "rss_over_idle_mib"): ("<= 15", lambda v, p: v <= 15),
    ("queued_adds", "page_s"): ("<= 0.05", lambda v, p: v <= 0.05),
    ("limited", "longest_still_s"): ("<= 1", lambda v, p: v <= 1),
    ("limited", "worst_window_off_pct"): ("<= 15", lambda v, p: v <= 15),
    ("steady", "worst_speed_off_pct"): ("<= 10", lambda v, p: v <= 10),
}


def rows(name, seen):
    peers = {t: m for t, m in seen.items() if not t.startswith("orvaned")}
    for tool, measured in seen.items():
        if not tool.startswith("orvaned") or not measured:
            continue
        for figure in measured[0]:
            value = statistics.median(m[figure] for m in measured)
            peer_tool, peer = next(((t, statistics.median(m[figure] for m in ms)) for t, ms in peers.items()
                                    if ms and figure in ms[0]), (None, None))
            goal, met = GOALS.get((name, figure), ("", None))
            yield {"scenario": name, "tool": tool, "figure": figure, "value": round(value, 4),
                   "peer": peer_tool, "peer_value": None if peer is None else round(peer, 4),
                   "ratio": round(value / peer, 2) if peer else None, "goal": goal,
                   "met": None if met is None else bool(met(value, peer)), "runs": len(measured)}


def table(all_rows):
    head = f"{'scenario':<12} {'tool':<18} {'figure':<22} {'value':>11} {'peer':>8} {'peer value':>11} " \
           f"{'ratio':>6}  {'goal':<16} met"
    lines = [head, "-" * len(head)]
    for r in all_rows:
        fmt = lambda v: "-" if v is None else f"{v:.3f}"  # noqa: E731
        met = {None: "", True: "yes", False: "NO"}[r["met"]]
        lines.append(f"{r['scenario']:<12} {r['tool']:<18} {r['figure']:<22} {fmt(r['value']):>11} "
                     f"{r['peer'] or '-':>8} {fmt(r['peer_value']):>11} {fmt(r['ratio']):>6}  {r['goal']:<16} {met}")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default="build-release")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--only", default=",".join(SCENARIOS), help="scenarios, comma separated: " + ",".join(SCENARIOS))
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if not os.path.exists(os.path.join(build, "bin", "orvaned")):
        sys.exit(f"{build}/bin/orvaned is not built")
    root = tempfile.mkdtemp(prefix="orvane-bench-", dir=SHM if os.path.isdir(SHM) else None)
    bench = Bench(build, root)
    all_rows = []
    try:
        for name in args.only.split(","):
            for r in rows(name, SCENARIOS[name](bench, args.runs)):
                print(json.dumps(r), flush=True)
                all_rows.append(r)
        print(f"\nmedians of {args.runs} runs each\n" + table(all_rows))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
