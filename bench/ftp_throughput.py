#!/usr/bin/env python3
"""One large file from vsftpd on 127.0.0.1, its folder on tmpfs (/dev/shm): the real engine
(bin/orvaned in a private sandbox, the file added over its socket with 4 connections),
`aria2c -x4 -s4` and `curl` download the same file in one run, each into its own folder on tmpfs.

Per tool: wall seconds, CPU seconds and peak RSS in MiB. aria2c's and curl's come from wait4 of the
child. The engine's: wall from "download.add" to the "completed" event, CPU as its utime+stime
delta over that time, peak RSS as its VmHWM afterwards (reset just before the add where the kernel
allows it).

Prints one JSON object, then a small table.

usage: bench/ftp_throughput.py BUILD_DIR [SIZE_MIB]
       (build without sanitizers for real figures)
"""
import os
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_driver as ed  # noqa: E402

TMPFS = "/dev/shm"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_content(path, mib):
    block = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(block)
    os.chmod(path, 0o644)


def start_vsftpd(work, root, port):
    empty = os.path.join(work, "empty")
    os.makedirs(empty)
    conf = os.path.join(work, "vsftpd.conf")
    with open(conf, "w") as f:
        f.write("\n".join([
            "listen=YES", "listen_ipv6=NO", "listen_address=127.0.0.1", f"listen_port={port}",
            "background=NO", "run_as_launching_user=YES", "seccomp_sandbox=NO",
            "anonymous_enable=YES", "no_anon_password=YES", f"anon_root={root}",
            "local_enable=NO", "write_enable=NO", f"secure_chroot_dir={empty}",
            "pasv_enable=YES", "pasv_address=127.0.0.1", "max_clients=64", "max_per_ip=64", ""]))
    server = subprocess.Popen(["/usr/sbin/vsftpd", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                              start_new_session=True)
    wait_listening(port, "vsftpd")
    return server


def wait_listening(port, name):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(name + " did not listen")


def run_child(args, env=None):
    start = time.monotonic()
    child = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL,
                             env=env)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(args[0] + " failed")
    return {"wall_s": wall, "cpu_s": usage.ru_utime + usage.ru_stime, "peak_rss_mib": usage.ru_maxrss / 1024}


def run_aria2c(url, folder):
    return run_child(["aria2c", "-x4", "-s4", "--file-allocation=none", "--summary-interval=0",
                      "--console-log-level=warn", "-d", folder, url])


def run_curl(url, folder):
    return run_child(["curl", "-s", "-o", os.path.join(folder, "big.bin"), url])


def run_engine(build_dir, url, folder):
    box = ed.Sandbox()
    engine = ed.Engine(os.path.join(build_dir, "bin", "orvaned"), box)
    try:
        client = ed.Client(box.socket)
        client.call("events.subscribe")
        return ed.measure_download(engine, client, {"url": url, "dir": folder, "connections": 4})
    finally:
        engine.stop()
        box.remove()


def main():
    build_dir = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    work = tempfile.mkdtemp(prefix="orvane-ftp-bench-", dir=TMPFS)
    root = os.path.join(work, "root")
    os.makedirs(root)
    os.chmod(work, 0o755)
    content = os.path.join(root, "big.bin")
    make_content(content, mib)
    port = free_port()
    server = start_vsftpd(work, root, port)
    # Run as the launching user, vsftpd serves the real file system from the login folder: the
    # engine sends the address's path as it is (absolute), the others change into the folder.
    engine_url = f"ftp://127.0.0.1:{port}{content}"
    url = f"ftp://127.0.0.1:{port}/big.bin"
    try:
        tools = (("orvaned", lambda _, f: run_engine(build_dir, engine_url, f)), ("aria2c", run_aria2c),
                 ("curl", run_curl))
        ed.print_results(mib, ed.run_each(tools, url, content, work))
    finally:
        os.killpg(server.pid, 15)
        server.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
