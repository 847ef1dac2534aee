#!/usr/bin/env python3
"""The demo's release server and ticket service, both on 127.0.0.1.

The release server serves a folder (the signed manifest, its signature and the payloads) with byte
ranges, so that an interrupted download resumes. The ticket service answers POST /mint/ticket with a
ticket for any game key of the demo's form. Each prints its port into a file and runs until killed.
"""

import http.server
import json
import os
import secrets
import sys
import threading
from datetime import datetime, timedelta, timezone


class ReleaseHandler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        sys.stderr.write("release: " + (fmt % args) + "\n")

    def do_GET(self):
        path = self.translate_path(self.path)
        if not os.path.isfile(path):
            self.send_error(404)
            return
        size = os.path.getsize(path)
        start, status = 0, 200
        ranged = self.headers.get("Range", "")
        if ranged.startswith("bytes=") and ranged.endswith("-"):
            try:
                start = int(ranged[len("bytes="):-1])
            except ValueError:
                start = -1
            if not 0 <= start < size:
                self.send_response(416)
                self.send_header("Content-Range", f"bytes */{size}")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            status = 206
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size - start))
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        self.end_headers()
        with open(path, "rb") as f:
            f.seek(start)
            while True:
                block = f.read(1 << 16)
                if not block:
                    break
                self.wfile.write(block)


class TicketHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    realm_port = 7777

    def log_message(self, fmt, *args):
        sys.stderr.write("tickets: " + (fmt % args) + "\n")

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(length)
        if self.path != "/mint/ticket":
            self.reply(404, {"error": "not_found"})
            return
        if not self.headers.get("X-API-Key", "").startswith("kvt_game_"):
            self.reply(401, {"error": "invalid_key"})
            return
        try:
            name = json.loads(raw)["display_name"]
        except (ValueError, KeyError, TypeError):
            name = None
        if not isinstance(name, str) or not 3 <= len(name) <= 20:
            self.reply(400, {"error": "invalid_display_name"})
            return
        expires = datetime.now(timezone.utc) + timedelta(minutes=5)
        self.reply(200, {
            "ticket_hex": secrets.token_hex(181),
            "host": "127.0.0.1",
            "port": self.realm_port,
            "expires_at": expires.isoformat(timespec="seconds"),
        })


def serve(handler, port_file):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    with open(port_file, "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


def main():
    release_root, release_port_file, ticket_port_file = sys.argv[1:4]
    os.chdir(release_root)
    threading.Thread(target=serve, args=(ReleaseHandler, release_port_file), daemon=True).start()
    serve(TicketHandler, ticket_port_file)


if __name__ == "__main__":
    main()
