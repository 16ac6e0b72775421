#!/usr/bin/python3
"""A seeder and its tracker for the engine's torrent tests, on 127.0.0.1 only.

Usage: torrent_peer.py CONTENT TORRENT_OUT [RATE]
Makes a torrent of CONTENT (a file or a folder) whose tracker is this process, writes it to
TORRENT_OUT and seeds it, at most RATE bytes a second when given. Its HTTP server answers
/announce (the tracker), /t.torrent (the torrent file) and /hits (how often /t.torrent was asked).
Prints "file <index> <path>" per file, then "ready <port> <info hash> <peer port>".
"""

import http.server
import os
import sys
import threading
import urllib.parse

import libtorrent as lt

content, torrent_out = sys.argv[1], sys.argv[2]
rate = int(sys.argv[3]) if len(sys.argv) > 3 else 0
hits = {"torrent": 0}
lock = threading.Lock()
seed_port = {"port": 0}


def announce(query):
    args = {}
    for part in query.split("&"):
        key, _, value = part.partition("=")
        args[key] = urllib.parse.unquote_to_bytes(value)
    port = args.get("port", b"0")
    port = int(port) if port.isdigit() else 0
    # Only the seeder is ever handed out, and the seeder itself learns of nobody: the engine makes
    # the one connection, with no second one between the same pair to race it.
    with lock:
        seeder = seed_port["port"]
    listed = [] if port == seeder or not seeder else [seeder]
    compact = b"".join(bytes([127, 0, 0, 1]) + p.to_bytes(2, "big") for p in listed)
    return lt.bencode({"interval": 5, "peers": compact})


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path == "/announce":
            body = announce(url.query)
        elif url.path == "/t.torrent":
            with lock:
                hits["torrent"] += 1
            with open(torrent_out, "rb") as f:
                body = f.read()
        elif url.path == "/hits":
            with lock:
                body = str(hits["torrent"]).encode()
        else:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
http_port = server.server_address[1]
threading.Thread(target=server.serve_forever, daemon=True).start()

files = lt.file_storage()
lt.add_files(files, content)
maker = lt.create_torrent(files, 16384, flags=lt.create_torrent.v1_only)
maker.add_tracker("http://127.0.0.1:%d/announce" % http_port)
parent = os.path.dirname(os.path.abspath(content))
lt.set_piece_hashes(maker, parent)
with open(torrent_out, "wb") as f:
    f.write(lt.bencode(maker.generate()))

session = lt.session({
    "listen_interfaces": "127.0.0.1:0",
    "enable_dht": False,
    "enable_lsd": False,
    "enable_upnp": False,
    "enable_natpmp": False,
    "allow_multiple_connections_per_ip": True,
    "enable_outgoing_utp": False,
    "enable_incoming_utp": False,
    "upload_rate_limit": rate,
    "alert_mask": lt.alert.category_t.status_notification | lt.alert.category_t.error_notification,
})
info = lt.torrent_info(torrent_out)
params = lt.add_torrent_params()
params.ti = info
params.save_path = parent
params.flags |= lt.torrent_flags.seed_mode
# Started at once: an auto-managed torrent waits for the queue's next turn, and until then the
# seeder hangs up on every peer, which the engine tries again only a minute later.
params.flags &= ~lt.torrent_flags.auto_managed
params.flags &= ~lt.torrent_flags.paused
handle = session.add_torrent(params)
# The session's limit passes over peers on the local network, and every peer here is local.
if rate:
    handle.set_upload_limit(rate)
# The port is known once the listener says so, and a peer is served only once the torrent seeds.
listening = False
while not listening or handle.status().state != lt.torrent_status.seeding:
    session.wait_for_alert(100)
    listening = listening or any(isinstance(a, lt.listen_succeeded_alert) for a in session.pop_alerts())
seed_port["port"] = session.listen_port()

storage = info.files()
for i in range(storage.num_files()):
    print("file %d %s" % (i, storage.file_path(i)), flush=True)
print("ready %d %s %d" % (http_port, str(info.info_hashes().v1), seed_port["port"]), flush=True)
threading.Event().wait()
