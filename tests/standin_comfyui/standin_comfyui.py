#!/usr/bin/env python3
"""Stand-in for a local ComfyUI with a FLUX.2 cover workflow, for tests and local runs without a GPU.

It answers the part of ComfyUI's HTTP API that the studio uses: /system_stats, /prompt (queues the
graph and records it), /history/<prompt_id> (pending for a configurable number of polls, then done)
and /view (the image). The image is a real PNG of random pixels made at start, so that it is larger
than the studio's lower limit and cannot be compressed below it.

Tests choose a mode through POST /__standin/settings {"mode": ..., "pending_polls": n}:
  ok           the run succeeds and /view serves the PNG
  refuse       /prompt answers 400 with an error and node errors
  no_prompt_id /prompt answers 200 without a prompt id
  error        the history reports the status "error" with messages
  never        the history stays empty
  tiny         /view serves a PNG smaller than 2048 bytes
  not_image    /view serves 4096 bytes of text
  oversize     /view declares a length above 40 MiB
GET /__standin/requests returns the recorded graphs and /view queries. The first line on stdout is
"Stand-in ComfyUI listening on http://<host>:<port>", flushed, so a parent can start it with --port 0.

Standard library only.
"""

import argparse
import json
import os
import signal
import struct
import sys
import threading
import uuid
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

IMAGE_NAME = "ZivurErored Cover & Co_00001_.png"
IMAGE_SUBFOLDER = "covers/äbc"
MODES = {"ok", "refuse", "no_prompt_id", "error", "never", "tiny", "not_image", "oversize"}


def png(width, height):
    """A PNG of random RGB pixels: random bytes do not compress, so the size follows the pixel count."""

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + os.urandom(width * 3) for _ in range(height))
    header = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.cover = png(48, 48)
        self.small = png(12, 12)
        self.reset()

    def reset(self):
        self.mode = "ok"
        self.pending_polls = 1
        self.prompts = []
        self.views = []
        self.polls = {}


class Handler(BaseHTTPRequestHandler):
    state = None
    quiet = False
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        if not self.quiet:
            super().log_message(fmt, *args)

    def _send(self, status, body, content_type="application/json", length=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if length is None else length))
        self.end_headers()
        try:
            self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True

    def _json(self, status, value):
        self._send(status, json.dumps(value).encode("utf-8"))

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_GET(self):
        url = urlsplit(self.path)
        state = self.state
        if url.path == "/system_stats":
            self._json(200, {"system": {"os": "posix", "comfyui_version": "stand-in"}, "devices": []})
        elif url.path.startswith("/history/"):
            self._history(url.path[len("/history/"):])
        elif url.path == "/view":
            self._view(parse_qs(url.query, keep_blank_values=True))
        elif url.path == "/__standin/requests":
            with state.lock:
                self._json(200, {"prompts": state.prompts, "views": state.views})
        else:
            self._json(404, {"error": "not found"})

    def do_POST(self):
        url = urlsplit(self.path)
        body = self._body()
        state = self.state
        if url.path == "/prompt":
            self._prompt(body)
        elif url.path == "/__standin/settings":
            settings = json.loads(body or b"{}")
            with state.lock:
                if settings.get("mode", state.mode) not in MODES:
                    self._json(400, {"detail": "unknown mode"})
                    return
                state.mode = settings.get("mode", state.mode)
                state.pending_polls = int(settings.get("pending_polls", state.pending_polls))
            self._json(200, {"ok": True})
        elif url.path == "/__standin/reset":
            with state.lock:
                state.reset()
            self._json(200, {"ok": True})
        else:
            self._json(404, {"error": "not found"})

    def _prompt(self, body):
        state = self.state
        try:
            request = json.loads(body)
        except ValueError:
            self._json(400, {"error": {"type": "invalid_prompt", "message": "invalid JSON"}, "node_errors": {}})
            return
        with state.lock:
            state.prompts.append(request)
            mode = state.mode
            number = len(state.prompts)
        if mode == "refuse":
            self._json(400, {"error": {"type": "prompt_outputs_failed_validation",
                                       "message": "Prompt outputs failed validation"},
                             "node_errors": {"6": {"errors": [{"message": "Value not in list: unet_name"}]}}})
        elif mode == "no_prompt_id":
            self._json(200, {"number": number, "node_errors": {}})
        else:
            prompt_id = str(uuid.uuid4())
            with state.lock:
                state.polls[prompt_id] = 0
            self._json(200, {"prompt_id": prompt_id, "number": number, "node_errors": {}})

    def _history(self, prompt_id):
        state = self.state
        with state.lock:
            if prompt_id not in state.polls:
                self._json(200, {})
                return
            state.polls[prompt_id] += 1
            pending = state.mode == "never" or state.polls[prompt_id] <= state.pending_polls
            mode = state.mode
        if pending:
            self._json(200, {})
        elif mode == "error":
            self._json(200, {prompt_id: {
                "status": {"status_str": "error", "completed": False,
                           "messages": [["execution_error", {"node_id": "6", "exception_message": "CUDA out of memory"}]]},
                "outputs": {}}})
        else:
            self._json(200, {prompt_id: {
                "status": {"status_str": "success", "completed": True, "messages": []},
                "outputs": {"8": {"text": ["no image here"]},
                            "9": {"images": [{"filename": IMAGE_NAME, "subfolder": IMAGE_SUBFOLDER, "type": "output"}]}}}})

    def _view(self, query):
        state = self.state
        with state.lock:
            state.views.append({key: values[0] for key, values in query.items()})
            mode = state.mode
        if query.get("filename") != [IMAGE_NAME] or query.get("subfolder") != [IMAGE_SUBFOLDER] \
                or query.get("type") != ["output"]:
            self._json(404, {"error": "no such image"})
        elif mode == "tiny":
            self._send(200, state.small, "image/png")
        elif mode == "not_image":
            self._send(200, b"<html>" + b"x" * 4090, "text/html")
        elif mode == "oversize":
            self.close_connection = True
            self._send(200, state.cover, "image/png", length=41 * 1024 * 1024)
        else:
            self._send(200, state.cover, "image/png")


def main(argv=None):
    parser = argparse.ArgumentParser(description="Stand-in for a local ComfyUI.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8188, help="0 lets the system pick a free port")
    parser.add_argument("--exit-with-stdin", action="store_true",
                        help="end when standard input reaches end of file (parent gone)")
    parser.add_argument("--quiet", action="store_true", help="no line per request")
    args = parser.parse_args(argv)

    Handler.state = State()
    Handler.quiet = args.quiet
    try:
        server = ThreadingHTTPServer((args.host, args.port), Handler)
    except OSError as error:
        print(f"stand-in ComfyUI: cannot listen on {args.host}:{args.port}: {error}", file=sys.stderr)
        return 1
    server.daemon_threads = True
    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())
    if args.exit_with_stdin:
        threading.Thread(target=lambda: (sys.stdin.buffer.read(), stop.set()), daemon=True).start()
    host, port = server.server_address[:2]
    print(f"Stand-in ComfyUI listening on http://{host}:{port}", flush=True)
    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    serving.start()
    while not stop.wait(0.5):
        pass
    server.shutdown()
    server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
