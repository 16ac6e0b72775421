#!/usr/bin/env python3
"""Crawl speed of the site grabber beside wget's recursive mode: the same generated site of 2,021
pages (a start page, 20 section pages, 100 pages under each) with two PDF links on every page,
served by nginx on 127.0.0.1, crawled to depth 2 with no delay and no robots.txt. The grabber runs
in a real engine driven over its socket ("grabber.run" until its last "grabber.progress"), HEAD
requests of its end phase included; wget runs with --spider, so it too fetches the pages and checks
the files without keeping them. Pages per second and the requests nginx logged, per tool.

    bench/grabber_crawl.py BUILD_DIR

(a release build: ORVANE_BUILD_DIR=build-release ORVANE_SANITIZE=OFF ORVANE_BUILD_TYPE=Release
scripts/build orvaned). Prints one JSON object per tool.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from engine_driver import Client, Engine, Sandbox  # noqa: E402
from engine_bench import Nginx  # noqa: E402

SECTIONS = 20
PER_SECTION = 100


def write_site(root):
    def page(path, links):
        body = "".join(f'<a href="{link}">{link}</a>\n' for link in links)
        with open(os.path.join(root, path), "w") as f:
            f.write(f"<html><body>\n{body}</body></html>\n")

    # Every other address (the files) answers with this one.
    with open(os.path.join(root, "any.bin"), "wb") as f:
        f.write(b"%PDF" + b"x" * 2000)
    page("index.html", [f"s{s}.html" for s in range(SECTIONS)] + ["files/doc.pdf"])
    for s in range(SECTIONS):
        page(f"s{s}.html", [f"p{s}_{p}.html" for p in range(PER_SECTION)] + ["index.html"])
        for p in range(PER_SECTION):
            page(f"p{s}_{p}.html", [f"files/f{s}_{p}.pdf", "files/doc.pdf", "index.html"])
    return 1 + SECTIONS + SECTIONS * PER_SECTION


def run_grabber(build, server, pages):
    sandbox = Sandbox()
    engine = Engine(os.path.join(build, "bin", "orvaned"), sandbox)
    try:
        client = Client(sandbox.socket, limit=600)
        client.call("events.subscribe")
        config = {"start_url": server.url("index.html"), "depth": 2, "same_domain": True, "types": [],
                  "extensions": ["pdf"], "max_pages": 10000, "delay_ms": 0, "respect_robots": False}
        server.reset_log()
        began = time.monotonic()
        job = client.call("grabber.run", config)["job"]
        while True:
            event = client.next_event(time.monotonic() + 600)
            if event.get("type") == "grabber.progress" and event["job"] == job and event["done"]:
                break
        took = time.monotonic() - began
        results = client.call("grabber.results", {"job": job})
        client.close()
    finally:
        engine.stop()
        sandbox.remove()
    return {"tool": "orvane grabber", "pages": results["pages"], "files": len(results["files"]),
            "seconds": round(took, 3), "pages_per_second": round(results["pages"] / took, 1),
            "nginx_requests": server.requests(), "site_pages": pages}


def run_wget(server, pages):
    work = tempfile.mkdtemp(prefix="orvane-wget-")
    try:
        server.reset_log()
        began = time.monotonic()
        subprocess.run(["wget", "-q", "-r", "-l", "2", "-np", "-nd", "--spider", "-e", "robots=off",
                        "-A", "html,pdf", "-P", work, server.url("index.html")],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        took = time.monotonic() - began
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return {"tool": "wget -r --spider", "seconds": round(took, 3), "pages_per_second": round(pages / took, 1),
            "nginx_requests": server.requests(), "site_pages": pages}


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    build = sys.argv[1]
    if not shutil.which("wget"):
        sys.exit("wget is not installed")
    root = tempfile.mkdtemp(prefix="orvane-site-")
    work = tempfile.mkdtemp(prefix="orvane-nginx-")
    os.chmod(root, 0o755)
    pages = write_site(root)
    server = Nginx(root, work, http_extra=" types { text/html html; application/pdf pdf; }")
    try:
        for result in (run_grabber(build, server, pages), run_wget(server, pages)):
            print(json.dumps(result))
    finally:
        server.stop()
        shutil.rmtree(root, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
