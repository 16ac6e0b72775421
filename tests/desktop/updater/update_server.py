#!/usr/bin/env python3
"""The update server of the updater's tests: HTTPS on 127.0.0.1 (a port of its own, printed on the
line "ready PORT" on stdout) with a certificate from a test authority made here with openssl.

usage: update_server.py DIR

DIR/ca.pem is the authority the client is to trust. Files come from DIR/www; every request's path
is appended to DIR/requests.log before it is answered. Scripted paths:
  /status/N/...    status N (a one-byte body unless N is 204)
  /big/N           N bytes without a Content-Length
  /declared/N      a Content-Length of N, then N bytes
  /stall           a Content-Length of 1000, 10 bytes, then nothing until the server ends
"""

import http.server
import os
import ssl
import subprocess
import sys
import threading

root = sys.argv[1]
www = os.path.join(root, "www")
os.makedirs(www, exist_ok=True)
log_path = os.path.join(root, "requests.log")
log_lock = threading.Lock()
ending = threading.Event()


def make_certificates():
    ca_key, ca, key, csr, cert = (os.path.join(root, n) for n in ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem"))
    if os.path.exists(cert):
        return cert, key
    ext = os.path.join(root, "server.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL, "check": True}
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", ca_key, "-out", ca, "-days", "30", "-subj", "/CN=ORVANE updater test authority",
                    "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"], **quiet)
    subprocess.run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1"], **quiet)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                    "-out", cert, "-days", "30", "-extfile", ext], **quiet)
    return cert, key


class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=www, **kwargs)

    def log_message(self, *args):
        pass

    def do_GET(self):
        with log_lock, open(log_path, "a") as log:
            log.write(f"{self.path}\n")
        parts = self.path.split("?")[0].strip("/").split("/")
        if parts[0] == "status" and len(parts) > 1:
            code = int(parts[1])
            self.send_response(code)
            self.send_header("Content-Length", "0" if code == 204 else "1")
            self.end_headers()
            if code != 204:
                self.wfile.write(b"x")
        elif parts[0] in ("big", "declared") and len(parts) > 1:
            size = int(parts[1])
            self.send_response(200)
            if parts[0] == "declared":
                self.send_header("Content-Length", str(size))
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            chunk = b"\0" * 65536
            try:
                while size > 0:
                    n = min(size, len(chunk))
                    self.wfile.write(chunk[:n])
                    size -= n
            except OSError:
                pass
        elif parts[0] == "stall":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"0123456789")
            self.wfile.flush()
            ending.wait()
        else:
            super().do_GET()


def main():
    cert, key = make_certificates()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"ready {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    finally:
        ending.set()


if __name__ == "__main__":
    main()
