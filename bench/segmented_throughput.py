#!/usr/bin/env python3
"""One file from a local nginx over several connections: aria2c (-x8 -s8 -k1M), curl (one
connection), our segmented HTTP run in-process (bench/seg_get) and the same download through the
real engine (bin/orvaned in a private sandbox, added over its socket), each writing to tmpfs. Two
scenarios: the plain 1 GiB file, and a smaller file behind an nginx limit_rate per connection,
where segmentation is what makes the difference.

Every tool runs RUNS times per scenario (interleaved, so a burst of load elsewhere on the machine
hits all of them); the figures are medians. Per tool: wall seconds, CPU seconds and peak RSS in
MiB, and ratios to aria2c. For the programs that start and end per download these come from
wait4 of the child. For the engine: wall from the "download.add" call to the "completed" event,
CPU as the engine's utime+stime delta over that time, peak RSS as its VmHWM afterwards (reset
through clear_refs just before the add, where the kernel allows it), and beside them its idle
RSS before the download, the most connections its progress events reported and how long after
the add it entered "downloading" (probe and queue).

Prints one JSON object per scenario, then a table of the medians.

With --quota BYTES the engine runs with a monthly and a window quota of that many bytes (set high
enough not to pause), so its figures show what the quota's bookkeeping costs; statistics are always
kept.

usage: bench/segmented_throughput.py [--runs N] [--quota BYTES] BUILD_DIR [SIZE_MIB] [CONNECTIONS]
       (build without sanitizers for real figures)
"""
import argparse
import filecmp
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from engine_driver import Client, Engine, Sandbox, cpu_seconds, memory_mib, reset_peak_rss, wait_download_end
from local_server import free_port, wait_listening

SHM = "/dev/shm"
LIMITED_MIB = 256
LIMIT_RATE = "32m"  # bytes per second per connection, nginx syntax
TOOLS = ("aria2c", "curl", "in-process", "orvaned")
FIGURES = ("wall_s", "cpu_s", "peak_rss_mib")
ENGINE_FIGURES = ("idle_rss_mib", "connections")
DOWNLOAD_LIMIT_S = 600


def run_measured(argv, produced):
    with tempfile.TemporaryFile() as log:
        started = time.monotonic()
        child = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - started
        log.seek(0)
        err = log.read().decode(errors="replace")
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{argv[0]} failed: {err.strip()}")
    return {"wall_s": wall, "cpu_s": usage.ru_utime + usage.ru_stime, "peak_rss_mib": usage.ru_maxrss / 1024}, produced


ENGINE_SETTINGS = {}


def run_engine(orvaned, url, out_dir, connections, root):
    """One download through a fresh engine; gives its figures and the file it wrote."""
    sandbox = Sandbox(root)
    engine = None
    client = None
    try:
        engine = Engine(orvaned, sandbox)
        client = Client(sandbox.socket)
        client.call("events.subscribe")
        client.call("settings.set", {"values": {"conn.per_download": connections, **ENGINE_SETTINGS}})
        # The start-up log entry is the last thing start-up writes; after it the engine idles.
        deadline = time.monotonic() + 20
        while not client.call("log.query", {"search": "orvaned ready"}):
            if time.monotonic() > deadline:
                raise RuntimeError("the engine's start-up log entry never came")
            time.sleep(0.02)
        idle_rss, _ = memory_mib(engine.pid)
        reset_peak_rss(engine.pid)  # else a start-up peak could pass for the download's
        cpu_before = cpu_seconds(engine.pid)
        started = time.monotonic()
        added = client.call("download.add", {"url": url, "dir": out_dir, "filename": "engine.bin"})
        state, ended, most, states = wait_download_end(client, added["id"], DOWNLOAD_LIMIT_S)
        cpu_after = cpu_seconds(engine.pid)
        _, peak = memory_mib(engine.pid)
        got = client.call("download.get", {"id": added["id"]})
        if state != "completed":
            raise RuntimeError(f"the engine's download ended {state}: {got.get('error_message')}\n"
                               + "".join(engine.output))
        figures = {"wall_s": ended - started, "cpu_s": cpu_after - cpu_before, "peak_rss_mib": peak,
                   "idle_rss_mib": idle_rss, "connections": most,
                   "to_downloading_s": states.get("downloading", ended) - started}
        return figures, os.path.join(got["dir"], got["filename"])
    finally:
        if client:
            client.close()
        if engine:
            engine.stop()
        sandbox.remove()


def make_body(path, size):
    chunk = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(chunk)


def tools(build, url, out_dir, connections, root):
    seg_get = os.path.join(build, "bench", "seg_get")
    orvaned = os.path.join(build, "bin", "orvaned")
    yield "aria2c", lambda: run_measured(
        ["aria2c", "--console-log-level=error", "--summary-interval=0", "--download-result=hide", f"-x{connections}",
         f"-s{connections}", "-k1M", "--file-allocation=none", "--allow-overwrite=true", "-d", out_dir, "-o",
         "aria2.bin", url], os.path.join(out_dir, "aria2.bin"))
    yield "curl", lambda: run_measured(["curl", "-s", "-o", os.path.join(out_dir, "curl.bin"), url],
                                       os.path.join(out_dir, "curl.bin"))
    if os.path.exists(seg_get):
        ours = os.path.join(out_dir, "ours")
        yield "in-process", lambda: run_measured([seg_get, url, ours, str(connections)], os.path.join(ours, "body.bin"))
    if os.path.exists(orvaned):
        yield "orvaned", lambda: run_engine(orvaned, url, out_dir, connections, root)


def medians(runs):
    keys = [k for k in runs[0] if k != "same_bytes"]
    out = {k: round(statistics.median(r[k] for r in runs), 3) for k in keys}
    out["same_bytes"] = all(r["same_bytes"] for r in runs)
    out["runs"] = len(runs)
    return out


def scenario(build, root, name, size, connections, limit_rate, runs):
    serve = tempfile.mkdtemp(prefix="serve-", dir=root)
    out_dir = tempfile.mkdtemp(prefix="out-", dir=root)
    os.chmod(root, 0o755)  # nginx's workers run as another user
    os.chmod(serve, 0o755)
    source = os.path.join(serve, "body.bin")
    make_body(source, size)
    port = free_port()
    conf = os.path.join(serve, "nginx.conf")
    limit = f"limit_rate {limit_rate};" if limit_rate else ""
    with open(conf, "w") as f:
        f.write(f"""daemon off; worker_processes 2; pid {serve}/nginx.pid; error_log {serve}/error.log;
events {{ worker_connections 256; }}
http {{ access_log off; sendfile on; {limit}
  client_body_temp_path {serve}; proxy_temp_path {serve}; fastcgi_temp_path {serve};
  uwsgi_temp_path {serve}; scgi_temp_path {serve};
  server {{ listen 127.0.0.1:{port}; root {serve}; }} }}
""")
    nginx = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", serve],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = {"scenario": name, "bytes": size, "connections": connections}
    try:
        if not wait_listening(port):
            sys.exit("nginx did not start")
        url = f"http://127.0.0.1:{port}/body.bin"
        seen = {}
        for _ in range(runs):
            for tool, measure in tools(build, url, out_dir, connections, root):
                figures, produced = measure()
                figures["same_bytes"] = filecmp.cmp(produced, source, shallow=False)
                seen.setdefault(tool, []).append(figures)
                os.remove(produced)
        for tool, measured in seen.items():
            results[tool] = medians(measured)
        base = results.get("aria2c")
        for tool in TOOLS[1:]:
            if tool in results and base:
                results[tool]["vs_aria2c"] = {k: round(results[tool][k] / base[k], 2) if base[k] else None
                                              for k in FIGURES}
    finally:
        nginx.terminate()
        nginx.wait()
        shutil.rmtree(serve, ignore_errors=True)
        shutil.rmtree(out_dir, ignore_errors=True)
    return results


def table(all_results):
    head = f"{'scenario':<28} {'tool':<11} {'wall s':>8} {'cpu s':>7} {'peak MiB':>9} {'wall/a2':>8} {'cpu/a2':>7} " \
           f"{'rss/a2':>7} {'same':>5}  notes"
    lines = [head, "-" * len(head)]
    for r in all_results:
        for tool in TOOLS:
            f = r.get(tool)
            if not f:
                continue
            ratio = f.get("vs_aria2c", {})
            cell = lambda k: f"{ratio[k]:.2f}" if ratio.get(k) is not None else "-"  # noqa: E731
            notes = ""
            if tool == "orvaned":
                asked = "" if f["connections"] == r["connections"] else f" (asked {r['connections']})"
                notes = f"idle {f['idle_rss_mib']:.1f} MiB, {f['connections']:.0f} connections{asked}, " \
                        f"downloading after {f['to_downloading_s']:.3f} s"
            lines.append(f"{r['scenario']:<28} {tool:<11} {f['wall_s']:>8.3f} {f['cpu_s']:>7.3f} "
                         f"{f['peak_rss_mib']:>9.1f} {cell('wall_s'):>8} {cell('cpu_s'):>7} {cell('peak_rss_mib'):>7} "
                         f"{'yes' if f['same_bytes'] else 'NO':>5}  {notes}")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("size_mib", nargs="?", type=int, default=1024)
    parser.add_argument("connections", nargs="?", type=int, default=8)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--quota", type=int, default=0, help="monthly and window quota of the engine, in bytes")
    args = parser.parse_args()
    if args.quota:
        ENGINE_SETTINGS.update({"speed.quota": args.quota, "speed.quota_window": args.quota})
    build = os.path.abspath(args.build)
    for program in (os.path.join(build, "bench", "seg_get"), os.path.join(build, "bin", "orvaned")):
        if not os.path.exists(program):
            print(f"note: {program} not built; its row is left out", file=sys.stderr)
    root = tempfile.mkdtemp(prefix="orvane-seg-bench-", dir=SHM if os.path.isdir(SHM) else None)
    try:
        results = [scenario(build, root, "plain", args.size_mib << 20, args.connections, None, args.runs),
                   scenario(build, root, f"limit_rate {LIMIT_RATE}/connection", LIMITED_MIB << 20, args.connections,
                            LIMIT_RATE, args.runs)]
        for r in results:
            print(json.dumps(r))
        print(f"\nmedians of {args.runs} runs each\n" + table(results))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
