#!/usr/bin/env python3
"""A 100 MiB update signed with minisign's default (prehashed) algorithm, served by the updater
tests' HTTPS server (tests/desktop/updater/update_server.py): the updater's download and
verification (bench/update_get) beside `curl -o` followed by `minisign -Vm` on the same file, in
one run. Per tool the median wall seconds of the runs; for the updater also its peak resident set
and how far it grew from before the check (the body must never be held whole).

usage: bench/update_throughput.py BUILD_DIR [SIZE_MIB] [RUNS]   (build without sanitizers)
"""
import base64
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "..", "tests", "desktop", "updater", "update_server.py")


def timed(argv):
    started = time.monotonic()
    done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)
    return time.monotonic() - started, done.stdout.decode()


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    size = (int(sys.argv[2]) if len(sys.argv) > 2 else 100) << 20
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    with tempfile.TemporaryDirectory(prefix="orvane-update-bench-") as root:
        server = subprocess.Popen([sys.executable, SERVER, root], stdout=subprocess.PIPE, text=True)
        try:
            line = server.stdout.readline()
            port = int(line.split()[1])
            files = os.path.join(root, "www", "files")
            os.makedirs(files)
            package = os.path.join(files, "package.bin")
            with open(package, "wb") as f:
                f.write(b"MZ")
                for _ in range(size >> 20):
                    f.write(os.urandom(1 << 20))
            pub, key = os.path.join(root, "k.pub"), os.path.join(root, "k.key")
            subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", key], check=True, capture_output=True)
            sig = package + ".minisig"
            subprocess.run(["minisign", "-S", "-s", key, "-m", package, "-x", sig, "-t", "version:1.0.9"],
                           check=True, capture_output=True)
            url = f"https://127.0.0.1:{port}/files/package.bin"
            feed = os.path.join(root, "www", "feed", "stable", "latest.json")
            os.makedirs(os.path.dirname(feed))
            with open(feed, "w") as f:
                json.dump({"version": "1.0.9", "url": url, "signature": base64.b64encode(open(sig, "rb").read()).decode()}, f)
            ca = os.path.join(root, "ca.pem")
            pubkey = base64.b64encode(open(pub, "rb").read()).decode()
            tmp = os.path.join(root, "tmp")
            os.makedirs(tmp)
            out = os.path.join(root, "curl.bin")

            ours, theirs, peaks, growth = [], [], [], []
            for _ in range(runs):
                wall, text = timed([os.path.join(build, "bench", "update_get"),
                                    f"https://127.0.0.1:{port}/feed/{{channel}}/latest.json", ca, pubkey, tmp])
                figures = json.loads(text)
                ours.append(wall)
                peaks.append(figures["peak_kib"] / 1024)
                growth.append((figures["peak_kib"] - figures["rss_before_kib"]) / 1024)
                started = time.monotonic()
                subprocess.run(["curl", "-s", "--cacert", ca, "-o", out, url], check=True)
                subprocess.run(["minisign", "-Vm", out, "-x", sig, "-p", pub, "-q"], check=True)
                theirs.append(time.monotonic() - started)
                os.remove(out)
        finally:
            server.terminate()
            server.wait()
    ours_s, theirs_s = statistics.median(ours), statistics.median(theirs)
    print(json.dumps({
        "size_mib": size >> 20, "runs": runs,
        "update_get": {"wall_s": round(ours_s, 3), "peak_rss_mib": round(max(peaks), 1),
                       "rss_growth_mib": round(max(growth), 1)},
        "curl_then_minisign": {"wall_s": round(theirs_s, 3)},
        "time_ratio": round(ours_s / theirs_s, 3),
    }, indent=2))


if __name__ == "__main__":
    main()
