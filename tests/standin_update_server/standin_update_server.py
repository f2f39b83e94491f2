#!/usr/bin/env python3
"""Stand-in for the maker's update server: HTTPS on loopback with a certificate the test issues.

Every answer is scripted by the test through <dir>/routes.json, read again for each request:
  {"/stable.json": {"status": 200, "file": "stable.json", "headers": {"Location": "..."},
                    "delay": 0.0, "length": null, "stall_after": null, "extra": 0}}
  status       HTTP status (default 200)
  file         body, a file in <dir> (default: empty body)
  headers      further headers
  delay        seconds to wait before the answer
  length       Content-Length to declare instead of the body's length (the connection is closed
               after the body, so a shorter body ends the transfer early)
  stall_after  send this many body bytes, then nothing until the client gives up
  extra        bytes of padding appended to the body (and to the declared length)
  drip         [bytes, seconds]: send the body this many bytes at a time with this pause between
A path without an entry answers 404. Each requested path is appended to <dir>/requests.log.
The first line on stdout is "Stand-in update server listening on https://<host>:<port>", flushed.

Standard library only.
"""

import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit


class Handler(BaseHTTPRequestHandler):
    site = "."
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        path = urlsplit(self.path).path
        with open(os.path.join(self.site, "requests.log"), "a", encoding="utf-8") as log:
            log.write(path + "\n")
        try:
            with open(os.path.join(self.site, "routes.json"), encoding="utf-8") as file:
                routes = json.load(file)
        except FileNotFoundError:
            routes = {}
        route = routes.get(path)
        if route is None:
            route = {"status": 404}
        time.sleep(float(route.get("delay", 0)))
        body = b""
        if route.get("file"):
            with open(os.path.join(self.site, route["file"]), "rb") as file:
                body = file.read()
        body += b"\0" * int(route.get("extra", 0))
        length = route.get("length")
        self.send_response(int(route.get("status", 200)))
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body) if length is None else int(length)))
        self.send_header("Connection", "close")
        self.end_headers()
        stall_after = route.get("stall_after")
        drip = route.get("drip")
        if drip is not None:
            step, pause = int(drip[0]), float(drip[1])
            try:
                for start in range(0, len(body), step):
                    self.wfile.write(body[start:start + step])
                    self.wfile.flush()
                    time.sleep(pause)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass
        elif stall_after is not None:
            self.wfile.write(body[: int(stall_after)])
            self.wfile.flush()
            time.sleep(30)
        else:
            self.wfile.write(body)
        self.close_connection = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--dir", required=True)
    parser.add_argument("--exit-with-stdin", action="store_true")
    args = parser.parse_args()

    Handler.site = args.dir
    server = ThreadingHTTPServer((args.host, args.port), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    host, port = server.server_address[:2]
    print(f"Stand-in update server listening on https://{host}:{port}", flush=True)
    if args.exit_with_stdin:
        def wait_for_stdin():
            sys.stdin.read()
            os._exit(0)

        threading.Thread(target=wait_for_stdin, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
