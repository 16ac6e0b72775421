#!/usr/bin/env python3
"""One torrent from one local seeder (tests/e2e/peers/torrent_peer.py with its own tracker, all on
127.0.0.1): aria2c and the real engine (bin/orvaned in a private sandbox, the torrent added over
its socket by its file address) download the same torrent in one run, each into its own folder.

Per tool: wall seconds, CPU seconds, peak RSS and peak anonymous memory in MiB. The engine's
torrent session maps the files it writes, so its RSS counts the file's pages in the page cache;
the anonymous peak (RssAnon, sampled every 50 ms) is the memory of its own. aria2c's come from wait4 of the child
(it ends at once after the download: --seed-time=0). The engine's: wall from "download.add" to the
"completed" event, CPU as its utime+stime delta over that time, peak RSS as its VmHWM afterwards
(reset just before the add where the kernel allows it). DHT, local discovery and port mapping are
off on both sides.

Every tool runs RUNS times, interleaved; the figures are medians. Prints the load, one JSON object,
a small table, then the rows of CPU and memory beside aria2c's with their goals.

usage: bench/torrent_throughput.py [--runs N] BUILD_DIR [SIZE_MIB]
       (build without sanitizers for real figures)
"""
import argparse
import os
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_driver as ed  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEER = os.path.join(ROOT, "tests", "e2e", "peers", "torrent_peer.py")


def make_content(path, mib):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)


def start_seeder(content, torrent):
    seeder = subprocess.Popen(["/usr/bin/python3", PEER, content, torrent], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, start_new_session=True, text=True)
    for line in seeder.stdout:
        if line.startswith("ready "):
            return seeder
    raise RuntimeError("the seeder never became ready")


def anon_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("RssAnon:"):
                return int(line.split()[1]) / 1024
    return 0.0


class AnonPeak:
    """Samples RssAnon of `pid` until stopped; `peak_mib` is the largest reading."""

    def __init__(self, pid):
        self.pid, self.peak_mib, self.done = pid, 0.0, threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.wait(0.05):
            try:
                with open(f"/proc/{self.pid}/status") as f:
                    for line in f:
                        if line.startswith("RssAnon:"):
                            self.peak_mib = max(self.peak_mib, int(line.split()[1]) / 1024)
            except OSError:
                return

    def stop(self):
        self.done.set()
        self.thread.join()
        return self.peak_mib


def run_aria2c(torrent, folder):
    start = time.monotonic()
    child = subprocess.Popen(["aria2c", "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                              "--enable-peer-exchange=false", "--seed-time=0", "--file-allocation=none",
                              "--summary-interval=0", "--console-log-level=warn", "-d", folder, torrent],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    anon = AnonPeak(child.pid)
    _, status, usage = os.wait4(child.pid, 0)
    anon_peak = anon.stop()
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("aria2c failed")
    return {"wall_s": wall, "cpu_s": usage.ru_utime + usage.ru_stime, "peak_rss_mib": usage.ru_maxrss / 1024,
            "peak_anon_mib": anon_peak}


def run_engine(build_dir, torrent, folder):
    box = ed.Sandbox()
    env_extra = {"ORVANE_TEST_TORRENT_LOCAL": "1"}
    environment = box.environment
    box.environment = lambda: {**environment(), **env_extra}
    engine = ed.Engine(os.path.join(build_dir, "bin", "orvaned"), box)
    try:
        client = ed.Client(box.socket)
        client.call("settings.set", {"values": {"torrent.dht": False, "torrent.lsd": False,
                                                "torrent.seed_ratio_pct": 0}})
        client.call("events.subscribe")
        anon_before = anon_mib(engine.pid)
        anon = AnonPeak(engine.pid)
        try:
            figures = ed.measure_download(engine, client, {"url": "file://" + torrent, "dir": folder})
        finally:
            anon_peak = anon.stop()
        del figures["connections"]
        return {**figures, "peak_anon_mib": anon_peak, "anon_before_add_mib": anon_before}
    finally:
        engine.stop()
        box.remove()


def rows(mib, results):
    e, a = results["orvaned"], results["aria2c"]
    work = f"{mib} MiB torrent from one local seeder"
    ratio = lambda k: e[k] / a[k] if a[k] > 0 else float("inf")  # noqa: E731
    return [
        (work + ": CPU s", f"{e['cpu_s']:.2f}", f"aria2c {a['cpu_s']:.2f}", f"{ratio('cpu_s'):.2f}x", "<= 1.2x",
         ratio("cpu_s") <= 1.2),
        (work + ": wall s", f"{e['wall_s']:.2f}", f"aria2c {a['wall_s']:.2f}", f"{ratio('wall_s'):.2f}x", "", None),
        ("the same: anonymous peak RSS MiB", f"{e['peak_anon_mib']:.1f}", f"aria2c {a['peak_anon_mib']:.1f}",
         f"{ratio('peak_anon_mib'):.1f}x", "<= aria2c + 24 MiB", e["peak_anon_mib"] <= a["peak_anon_mib"] + 24),
        ("the same: total peak RSS MiB (file pages too)", f"{e['peak_rss_mib']:.1f}", f"aria2c {a['peak_rss_mib']:.1f}",
         f"{ratio('peak_rss_mib'):.1f}x", "", None),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir")
    parser.add_argument("size_mib", nargs="?", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    mib = args.size_mib
    work = tempfile.mkdtemp(prefix="orvane-torrent-bench-")
    content = os.path.join(work, "seed", "big.bin")
    os.makedirs(os.path.dirname(content))
    make_content(content, mib)
    torrent = content + ".torrent"
    seeder = start_seeder(content, torrent)
    try:
        tools = (("aria2c", run_aria2c), ("orvaned", lambda t, f: run_engine(args.build_dir, t, f)))
        print(ed.load_line())
        results = ed.run_interleaved(tools, torrent, content, work, args.runs)
        ed.print_results(mib, results)
        print(f"\nmedians of {args.runs} interleaved runs; {ed.load_line()}")
        ed.print_rows(rows(mib, results))
    finally:
        os.killpg(seeder.pid, 15)
        seeder.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
