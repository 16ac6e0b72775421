#!/usr/bin/env python3
"""A 1080p HLS stream of 300 segments (ffmpeg-made, 1 s each) from a local nginx on 127.0.0.1:
`ffmpeg -i URL -c copy` and the real engine (bin/orvaned in a private sandbox, the playlist added
over its socket with 8 connections, so 8 segments in flight) fetch the same stream in one run,
each into its own folder.

Per tool: wall seconds, CPU seconds and peak RSS in MiB. ffmpeg's come from wait4 of the child;
the engine's: wall from "download.add" to the "completed" event, CPU as its utime+stime delta,
peak RSS as its VmHWM afterwards. Both outputs are checked with ffprobe (streams and duration).

Prints one JSON object, then a small table.

usage: bench/stream_throughput.py BUILD_DIR [SEGMENTS]
       (build without sanitizers for real figures)
"""
import json
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_driver as ed  # noqa: E402


def make_stream(folder, segments):
    os.makedirs(folder)
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                    "-f", "lavfi", "-i", f"testsrc2=size=1920x1080:rate=25:duration={segments}",
                    "-f", "lavfi", "-i", f"sine=frequency=440:duration={segments}",
                    "-c:v", "libx264", "-preset", "ultrafast", "-b:v", "4M", "-g", "25", "-keyint_min", "25",
                    "-sc_threshold", "0", "-c:a", "aac", "-b:a", "128k",
                    "-f", "hls", "-hls_time", "1", "-hls_list_size", "0", "-hls_playlist_type", "vod",
                    "-hls_segment_filename", "seg%d.ts", "index.m3u8"], cwd=folder, check=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nginx(work, root):
    port = free_port()
    tmp = os.path.join(work, "nginx-tmp")
    os.makedirs(tmp)
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(f"""daemon off; master_process off; worker_processes 1; pid {work}/nginx.pid; error_log stderr;
events {{ worker_connections 256; }}
http {{ access_log off; client_body_temp_path {tmp}; proxy_temp_path {tmp}; fastcgi_temp_path {tmp};
  uwsgi_temp_path {tmp}; scgi_temp_path {tmp};
  server {{ listen 127.0.0.1:{port}; root {root}; }} }}
""")
    nginx = subprocess.Popen(["/usr/sbin/nginx", "-p", work, "-e", "stderr", "-c", conf],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return nginx, port
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("nginx did not listen")


def run_ffmpeg(url, folder):
    out = os.path.join(folder, "index.ts")
    start = time.monotonic()
    child = subprocess.Popen(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", url, "-c", "copy", out])
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("ffmpeg failed")
    return {"wall_s": wall, "cpu_s": usage.ru_utime + usage.ru_stime, "peak_rss_mib": usage.ru_maxrss / 1024}, out


def run_engine(build_dir, url, folder):
    box = ed.Sandbox()
    engine = ed.Engine(os.path.join(build_dir, "bin", "orvaned"), box)
    try:
        client = ed.Client(box.socket)
        client.call("events.subscribe")
        figures = ed.measure_download(engine, client, {"url": url, "dir": folder, "connections": 8})
        del figures["connections"]
        return figures, os.path.join(folder, "index.ts")
    finally:
        engine.stop()
        box.remove()


def probe(path):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_type:format=duration",
                          "-of", "json", path], capture_output=True, text=True, check=True).stdout
    info = json.loads(out)
    return {"streams": [s["codec_type"] for s in info["streams"]], "duration_s": float(info["format"]["duration"])}


def main():
    build_dir = sys.argv[1]
    segments = int(sys.argv[2]) if len(sys.argv) > 2 else 300
    work = tempfile.mkdtemp(prefix="orvane-stream-bench-")
    root = os.path.join(work, "www")
    make_stream(root, segments)
    size = sum(os.path.getsize(os.path.join(root, n)) for n in os.listdir(root))
    nginx, port = start_nginx(work, root)
    url = f"http://127.0.0.1:{port}/index.m3u8"
    try:
        results = {}
        for name, run in (("ffmpeg", run_ffmpeg), ("orvaned", lambda u, f: run_engine(build_dir, u, f))):
            folder = os.path.join(work, name)
            os.makedirs(folder)
            results[name], out = run(url, folder)
            results[name].update(probe(out))
            subprocess.run(["rm", "-rf", folder])
        print(json.dumps({"segments": segments, "size_mib": size / (1 << 20), "results": results}))
        print(f"{'tool':10} {'wall s':>8} {'CPU s':>8} {'peak RSS MiB':>13} {'duration s':>11}")
        for name, r in results.items():
            print(f"{name:10} {r['wall_s']:8.2f} {r['cpu_s']:8.2f} {r['peak_rss_mib']:13.1f} {r['duration_s']:11.2f}")
    finally:
        nginx.terminate()
        nginx.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
