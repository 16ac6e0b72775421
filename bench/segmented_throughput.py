#!/usr/bin/env python3
"""One file from a local nginx over several connections: aria2c (-x8 -s8 -k1M), curl (one
connection) and our segmented engine (bench/seg_get), each writing to tmpfs. Two runs: the plain
1 GiB file, and a smaller file behind an nginx limit_rate per connection, where segmentation is
what makes the difference. Prints one JSON object per scenario: per tool the wall seconds, CPU
seconds (user+sys of the child, from wait4), peak RSS in MiB, and ratios to aria2c.

TODO: bench/seg_get reads through a plain range opener until HttpSource (the HTTP side's opener,
with its answer checks) is built; switch it then, the figures here stay comparable.

usage: bench/segmented_throughput.py BUILD_DIR [SIZE_MIB] [CONNECTIONS]
       (build without sanitizers for real figures)
"""
import filecmp
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

from local_server import free_port, wait_listening

SHM = "/dev/shm"
LIMITED_MIB = 256
LIMIT_RATE = "32m"  # bytes per second per connection, nginx syntax


def run_measured(argv):
    with tempfile.TemporaryFile() as log:
        started = time.monotonic()
        child = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - started
        log.seek(0)
        err = log.read().decode(errors="replace")
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{argv[0]} failed: {err.strip()}")
    return {"wall_s": round(wall, 3), "cpu_s": round(usage.ru_utime + usage.ru_stime, 3),
            "peak_rss_mib": round(usage.ru_maxrss / 1024, 1)}


def make_body(path, size):
    chunk = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(chunk)


def tools(build, url, out_dir, connections):
    seg_get = os.path.join(build, "bench", "seg_get")
    yield "aria2c", ["aria2c", "--console-log-level=error", "--summary-interval=0", "--download-result=hide", f"-x{connections}", f"-s{connections}", "-k1M", "--file-allocation=none",
                     "--allow-overwrite=true", "-d", out_dir, "-o", "aria2.bin", url], os.path.join(out_dir, "aria2.bin")
    yield "curl", ["curl", "-s", "-o", os.path.join(out_dir, "curl.bin"), url], os.path.join(out_dir, "curl.bin")
    if os.path.exists(seg_get):
        ours = os.path.join(out_dir, "ours")
        yield "orvane", [seg_get, url, ours, str(connections)], os.path.join(ours, "body.bin")
    else:
        print(f"note: {seg_get} not built; measuring the peers only", file=sys.stderr)


def scenario(build, root, name, size, connections, limit_rate):
    serve = tempfile.mkdtemp(prefix="serve-", dir=root)
    out_dir = tempfile.mkdtemp(prefix="out-", dir=root)
    os.chmod(root, 0o755)  # nginx's workers run as another user
    os.chmod(serve, 0o755)
    make_body(os.path.join(serve, "body.bin"), size)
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
        for tool, argv, produced in tools(build, url, out_dir, connections):
            figures = run_measured(argv)
            figures["same_bytes"] = filecmp.cmp(produced, os.path.join(serve, "body.bin"), shallow=False)
            results[tool] = figures
            os.remove(produced)
        base = results.get("aria2c")
        for tool in ("curl", "orvane"):
            if tool in results and base:
                results[tool]["vs_aria2c"] = {k: round(results[tool][k] / base[k], 2) if base[k] else None
                                              for k in ("wall_s", "cpu_s", "peak_rss_mib")}
    finally:
        nginx.terminate()
        nginx.wait()
        shutil.rmtree(serve, ignore_errors=True)
        shutil.rmtree(out_dir, ignore_errors=True)
    return results


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    size = (int(sys.argv[2]) if len(sys.argv) > 2 else 1024) << 20
    connections = int(sys.argv[3]) if len(sys.argv) > 3 else 8
    root = tempfile.mkdtemp(prefix="orvane-seg-bench-", dir=SHM if os.path.isdir(SHM) else None)
    try:
        print(json.dumps(scenario(build, root, "plain", size, connections, None)))
        print(json.dumps(scenario(build, root, f"limit_rate {LIMIT_RATE}/connection", LIMITED_MIB << 20, connections,
                                  LIMIT_RATE)))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
