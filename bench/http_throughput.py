#!/usr/bin/env python3
"""One 1 GiB body from a local nginx, through our client (bench/http_get) and through curl, both to
nowhere. Prints one JSON object: per tool, bytes, wall seconds and CPU seconds per GiB (user+sys of
the child, from getrusage).

usage: bench/http_throughput.py BUILD_DIR [SIZE_MIB]   (build without sanitizers for real figures)
"""
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

from local_server import free_port, wait_listening


def run_measured(argv):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    started = time.monotonic()
    done = subprocess.run(argv, stdout=subprocess.PIPE, check=True)
    wall = time.monotonic() - started
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return done.stdout.decode(), wall, cpu


def main():
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
    size = (int(sys.argv[2]) if len(sys.argv) > 2 else 1024) * 1024 * 1024
    with tempfile.TemporaryDirectory(prefix="orvane-bench-") as root:
        body = os.path.join(root, "body.bin")
        with open(body, "wb") as f:
            f.truncate(size)  # sparse: the disk plays no part
        port = free_port()
        conf = os.path.join(root, "nginx.conf")
        with open(conf, "w") as f:
            f.write(f"""daemon off; worker_processes 1; pid {root}/nginx.pid; error_log {root}/error.log;
events {{ worker_connections 64; }}
http {{ access_log off; sendfile on;
  client_body_temp_path {root}; proxy_temp_path {root}; fastcgi_temp_path {root};
  uwsgi_temp_path {root}; scgi_temp_path {root};
  server {{ listen 127.0.0.1:{port}; root {root}; }} }}
""")
        nginx = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", root],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            if not wait_listening(port):
                sys.exit("nginx did not start")
            url = f"http://127.0.0.1:{port}/body.bin"
            results = {}
            out, wall, cpu = run_measured([os.path.join(build, "bench", "http_get"), url])
            got = json.loads(out)["bytes"]
            results["orvane"] = {"bytes": got, "wall_s": round(wall, 3), "cpu_s_per_gib": round(cpu * 2**30 / got, 3)}
            _, wall, cpu = run_measured(["curl", "-s", "-o", "/dev/null", url])
            results["curl"] = {"bytes": size, "wall_s": round(wall, 3), "cpu_s_per_gib": round(cpu * 2**30 / size, 3)}
            print(json.dumps(results))
        finally:
            nginx.terminate()
            nginx.wait()


if __name__ == "__main__":
    main()
