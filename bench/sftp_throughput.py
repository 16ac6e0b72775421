#!/usr/bin/env python3
"""One large file from OpenSSH's sshd on 127.0.0.1, its folder on tmpfs (/dev/shm): the real engine
(bin/orvaned in a private sandbox, the file added over its socket with 4 connections, so 4 SFTP
handles on one SSH connection) and `curl sftp://` (one handle) download the same file in one run,
each into its own folder on tmpfs.

Per tool: wall seconds, CPU seconds and peak RSS in MiB, measured as in bench/ftp_throughput.py;
then the engine's figures over curl's. Needs root: sshd and a password user ("orvane-sftp", the
one the tests use).

Prints one JSON object, then a small table and the ratios.

usage: bench/sftp_throughput.py BUILD_DIR [SIZE_MIB]
       (build without sanitizers for real figures)
"""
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


def main():
    if os.geteuid() != 0:
        sys.exit("sftp_throughput needs root (sshd and a password user)")
    build_dir = sys.argv[1]
    mib = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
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
        tools = (("orvaned", lambda _, f: run_engine(build_dir, engine_url, f)), ("curl", run_curl))
        results = ed.run_each(tools, url, content, work)
        ed.print_results(mib, results)
        e, c = results["orvaned"], results["curl"]
        ratios = {k: e[k] / c[k] for k in ("wall_s", "cpu_s", "peak_rss_mib") if c[k] > 0}
        print(json.dumps({"orvaned_over_curl": ratios}))
    finally:
        os.killpg(server.pid, 15)
        server.wait()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    main()
