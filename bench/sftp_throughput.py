#!/usr/bin/env python3
"""One large file from OpenSSH's sshd on 127.0.0.1, its folder on tmpfs (/dev/shm): the real engine
(bin/orvaned in a private sandbox, the file added over its socket with 4 connections, so 4 SFTP
handles on one SSH connection), `curl sftp://` (one handle) and OpenSSH's `sftp` (one handle, its
own read-ahead; the password through SSH_ASKPASS) download the same file in one run, each into its
own folder on tmpfs.

Per tool: wall seconds, CPU seconds and peak RSS in MiB, measured as in bench/ftp_throughput.py
(the `sftp` client's CPU includes its ssh child's); every tool runs RUNS times, interleaved, and the
figures are medians. Needs root: sshd and a password user ("orvane-sftp", the one the tests use).

Prints the load, one JSON object, a small table, the ratios, then the rows beside curl's and
sftp's with their goals.

usage: bench/sftp_throughput.py [--runs N] BUILD_DIR [SIZE_MIB]
       (build without sanitizers for real figures)
"""
import argparse
import json
import os
import pwd
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import engine_driver as ed  # noqa: E402
from ftp_throughput import free_port, make_content, run_child, run_engine, wait_listening  # noqa: E402

TMPFS = "/dev/shm"
USER = "orvane-sftp"
PASSWORD = "s3cret pass"


def ensure_user():
    try:
        pwd.getpwnam(USER)
    except KeyError:
        subprocess.run(["useradd", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/bin/sh", USER],
                       check=True)
    subprocess.run(["chpasswd"], input=f"{USER}:{PASSWORD}\n".encode(), check=True)


def start_sshd(work, port):
    key = os.path.join(work, "host_key")
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
    conf = os.path.join(work, "sshd_config")
    with open(conf, "w") as f:
        f.write("\n".join([
            f"Port {port}", "ListenAddress 127.0.0.1", f"HostKey {key}", "PidFile none",
            "PasswordAuthentication yes", "KbdInteractiveAuthentication no", "PubkeyAuthentication no",
            "UsePAM no", "PermitRootLogin no", "StrictModes no", "AuthorizedKeysFile none",
            "Subsystem sftp internal-sftp", ""]))
    os.makedirs("/run/sshd", exist_ok=True)
    server = subprocess.Popen(["/usr/sbin/sshd", "-D", "-f", conf], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, start_new_session=True)
    wait_listening(port, "sshd")
    return server


def run_curl(url, folder):
    # -k: curl would check the key against the user's own known hosts.
    return run_child(["curl", "-s", "-k", "--user", f"{USER}:{PASSWORD}", "-o", os.path.join(folder, "big.bin"), url])


def run_sftp(port, content, folder, work):
    # The password goes in through an askpass program, so no terminal is needed; the host key is
    # taken as it comes, as with curl -k.
    askpass = os.path.join(work, "askpass")
    if not os.path.exists(askpass):
        with open(askpass, "w") as f:
            f.write(f"#!/bin/sh\necho '{PASSWORD}'\n")
        os.chmod(askpass, 0o700)
    env = {**os.environ, "SSH_ASKPASS": askpass, "SSH_ASKPASS_REQUIRE": "force", "DISPLAY": ":0"}
    args = ["sftp", "-q", "-P", str(port), "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
            "-o", "PreferredAuthentications=password", "-o", "NumberOfPasswordPrompts=1",
            f"{USER}@127.0.0.1:{content}", os.path.join(folder, "big.bin")]
    return run_child(args, env=env)


def rows(mib, results):
    e = results["orvaned"]
    out = []
    for peer, goals in (("curl", {"wall_s": 1.0, "cpu_s": 1.1}), ("sftp", {})):
        p = results[peer]
        for key, label in (("wall_s", "wall s"), ("cpu_s", "CPU s"), ("peak_rss_mib", "peak RSS MiB")):
            ratio = e[key] / p[key] if p[key] > 0 else float("inf")
            goal = goals.get(key)
            out.append((f"{mib} MiB over SFTP from sshd: {label}", f"{e[key]:.2f}", f"{peer} {p[key]:.2f}",
                        f"{ratio:.2f}x", f"<= {goal}x" if goal else "", None if goal is None else ratio <= goal))
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("build_dir")
    parser.add_argument("size_mib", nargs="?", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if os.geteuid() != 0:
        sys.exit("sftp_throughput needs root (sshd and a password user)")
    build_dir = args.build_dir
    mib = args.size_mib
    ensure_user()
    work = tempfile.mkdtemp(prefix="orvane-sftp-bench-", dir=TMPFS)
    os.chmod(work, 0o755)
    root = os.path.join(work, "root")
    os.makedirs(root)
    os.chmod(root, 0o755)
    content = os.path.join(root, "big.bin")
    make_content(content, mib)
    port = free_port()
    server = start_sshd(work, port)
    engine_url = f"sftp://{USER}:s3cret%20pass@127.0.0.1:{port}{content}"
    url = f"sftp://127.0.0.1:{port}{content}"
    try:
        tools = (("orvaned", lambda _, f: run_engine(build_dir, engine_url, f)), ("curl", run_curl),
                 ("sftp", lambda _, f: run_sftp(port, content, f, work)))
        print(ed.load_line())
        results = ed.run_interleaved(tools, url, content, work, args.runs)
        ed.print_results(mib, results)
        e = results["orvaned"]
        for peer in ("curl", "sftp"):
            p = results[peer]
            ratios = {k: round(e[k] / p[k], 3) for k in ("wall_s", "cpu_s", "peak_rss_mib") if p[k] > 0}
            print(json.dumps({f"orvaned_over_{peer}": ratios}))
        print(f"\nmedians of {args.runs} interleaved runs; {ed.load_line()}")
        ed.print_rows(rows(mib, results))
    finally:
        os.killpg(server.pid, 15)
        server.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
