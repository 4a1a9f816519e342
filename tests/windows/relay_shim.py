#!/usr/bin/env python3
"""A pass-through in front of mervanto-relay for the end-to-end run under
Wine. Wine's WinHTTP cannot send a chunked request body (it adds
"Content-Length: 0" and waits for the reply right after the head), so the
relay's offer of streamed uploads in /api/info is turned off here and the
client sends the sealed file with its length instead. Everything else is
passed on unchanged.

Usage: relay_shim.py RELAY_PORT PORT_FILE
Writes the port it listens on to PORT_FILE and serves until killed."""
import http.client
import http.server
import json
import os
import sys

HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "content-length", "host"}


class Shim(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    relay_port = 0

    def forward(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else None
        headers = {k: v for k, v in self.headers.items() if k.lower() not in HOP_BY_HOP}
        relay = http.client.HTTPConnection("127.0.0.1", self.relay_port, timeout=120)
        relay.request(self.command, self.path, body=body, headers=headers)
        reply = relay.getresponse()
        data = reply.read()
        if self.command == "GET" and self.path == "/api/info" and reply.status == 200:
            info = json.loads(data)
            info["upload_streaming"] = False
            data = json.dumps(info).encode()
        self.send_response(reply.status, reply.reason)
        for k, v in reply.getheaders():
            if k.lower() not in HOP_BY_HOP:
                self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
        relay.close()

    do_GET = do_POST = do_PUT = do_DELETE = forward

    def log_message(self, *args):
        pass


def main():
    Shim.relay_port = int(sys.argv[1])
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Shim)
    with open(sys.argv[2] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.rename(sys.argv[2] + ".tmp", sys.argv[2])
    server.serve_forever()


if __name__ == "__main__":
    main()
