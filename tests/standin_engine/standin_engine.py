#!/usr/bin/env python3
"""Stand-in for the ACE-Step music engine's REST API, for tests and local runs without a GPU.

It answers every engine operation the studio uses (health, models, release_task, query_result, audio
download, format_input, create_sample, lora/load) on loopback. Jobs produce real audio files: FFmpeg
renders a sine tone per variant, in the requested format and length. No music model is involved.

By default it answers as the real ACE-Step 1.5 API server does (tag v0.1.8, commit
dce621408bee8c31b4fcf4811682eb9359e1bc94, whose answers were read from its source and measured): the
OpenRouter list at /v1/models (empty until the model is loaded with the first job), the inventory at
/v1/model_inventory, query_result items that carry progress, stage and errors inside their `result`
text, "status 0" with an empty result for a job it does not know, "N/A" metas for cover and repaint,
and the adapter loader's refusals. The setting "contract": "documented" switches to the shapes the
engine's documentation describes instead. Like the real engine in its ROCm environment (no TorchCodec),
it writes only WAV and FLAC and fails jobs whose reference or source recording soundfile cannot read
(WebM, MP4/M4A, AAC); "audio_io": "torchcodec" lifts both limits.

Tests steer it through a small control API under /__standin/ (request records, faults, settings);
those calls are never recorded as engine requests. The first line on stdout is always
"Stand-in engine listening on http://<host>:<port>", flushed, so a parent process can start it with
--port 0 and read the chosen port.

Standard library only; FFmpeg runs as a child process.
"""

import argparse
import email.parser
import email.policy
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, quote, urlsplit

CONTROL_PREFIX = "/__standin/"
MAX_BODY_BYTES = 1 << 30
MAX_RECORDS = 10000

MODELS = {
    "models": [
        {"name": "acestep-v15-turbo", "is_default": True, "is_loaded": True},
        {"name": "acestep-v15-base", "is_default": False, "is_loaded": False},
    ],
    "default_model": "acestep-v15-turbo",
}

# Engine operations by (method, path). The names are the ones faults are set for.
OPERATIONS = {
    ("GET", "/health"): "health",
    ("GET", "/v1/models"): "models",
    ("GET", "/v1/model_inventory"): "model_inventory",
    ("POST", "/release_task"): "release_task",
    ("POST", "/query_result"): "query_result",
    ("GET", "/v1/audio"): "audio",
    ("HEAD", "/v1/audio"): "audio",
    ("POST", "/format_input"): "format_input",
    ("POST", "/v1/create_sample"): "create_sample",
    ("POST", "/v1/lora/load"): "lora_load",
}
OPERATION_PATHS = {path for _, path in OPERATIONS}
OPERATION_NAMES = set(OPERATIONS.values())

# Output format → (file extension, Content-Type, FFmpeg output options, sample rate).
AUDIO_FORMATS = {
    "mp3": ("mp3", "audio/mpeg", ["-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"], 44100),
    "wav": ("wav", "audio/wav", ["-c:a", "pcm_s16le", "-f", "wav"], 44100),
    "flac": ("flac", "audio/flac", ["-c:a", "flac", "-f", "flac"], 44100),
    "opus": ("opus", "audio/ogg", ["-c:a", "libopus", "-b:a", "96k", "-f", "ogg"], 48000),
    "aac": ("aac", "audio/aac", ["-c:a", "aac", "-b:a", "128k", "-f", "adts"], 44100),
}
CONTENT_TYPES = {ext: ctype for ext, ctype, _, _ in AUDIO_FORMATS.values()}
CONTENT_TYPES.update({"ogg": "audio/ogg", "m4a": "audio/mp4", "webm": "audio/webm"})

SAFE_FILE_NAME = re.compile(r"^[A-Za-z0-9][A-Za-z0-9._-]*$")

FAULT_KINDS = {"http_error", "invalid_json", "json_array", "envelope_error", "json", "raw", "delay", "close"}

SETTING_CHOICES = {
    "contract": {"real", "documented"},
    # The real engine starts with --no-init and loads its model with the first job.
    "model": {"unloaded", "loaded"},
    "advance": {"time", "per_query"},
    "output_url": {"relative", "absolute", "foreign", "audio_url", "userinfo", "fragment"},
    "download": {"normal", "slow", "broken"},
    "result_form": {"text", "list", "object"},
    "status_form": {"number", "text"},
    # How the engine reads and writes audio. Its ROCm environment has no TorchCodec, so torchaudio
    # cannot save and only soundfile is left: WAV and FLAC out, WAV, FLAC, Ogg and MP3 in.
    "audio_io": {"soundfile", "torchcodec"},
}

SOUNDFILE_READS = {"wav", "flac", "ogg", "mp3"}
SOUNDFILE_WRITES = {"wav", "flac"}
# What torchaudio 2.9 raises for every save without TorchCodec; the MP3 export has no fallback,
# and the soundfile fallback of Opus and AAC fails as well.
NO_TORCHCODEC_TEXT = ("TorchCodec is required for save_with_torchcodec. "
                      "Please install torchcodec to use this function.")


def audio_container(payload):
    """The container of an uploaded recording, judged from its first bytes as libsndfile would."""
    head = payload[:12]
    if head[:4] == b"RIFF" and head[8:12] == b"WAVE":
        return "wav"
    if head[:4] == b"fLaC":
        return "flac"
    if head[:4] == b"OggS":
        return "ogg"
    if head[:4] == b"\x1a\x45\xdf\xa3":
        return "webm"
    if head[4:8] == b"ftyp":
        return "mp4"
    if head[:3] == b"ID3" or (len(head) > 1 and head[0] == 0xFF and head[1] & 0xE0 == 0xE0 and head[1] & 0x06):
        return "mp3"
    if len(head) > 1 and head[0] == 0xFF and head[1] & 0xF6 == 0xF0:
        return "adts"
    return "unknown"


class BadInput(Exception):
    """A request the stand-in refuses with 400 and the message as detail."""


def envelope(data):
    return {"data": data, "code": 200, "error": None}


# ----------------------------------------------------------------------------------------------
# Audio files


class AudioFile:
    """One output variant. The file is rendered on first need (job end or download), at most once."""

    def __init__(self, path, audio_format, seconds, frequency):
        self.path = path
        self.audio_format = audio_format
        self.seconds = seconds
        self.frequency = frequency
        self._lock = threading.Lock()

    def ensure(self):
        with self._lock:
            if os.path.isfile(self.path):
                return
            _, _, options, rate = AUDIO_FORMATS[self.audio_format]
            partial = self.path + ".partial"
            command = [
                "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                "-f", "lavfi", "-i",
                f"sine=frequency={self.frequency}:sample_rate={rate}:duration={self.seconds}",
                "-ac", "2", *options, partial,
            ]
            try:
                done = subprocess.run(command, capture_output=True, text=True,
                                      timeout=60 + self.seconds)
            except (OSError, subprocess.TimeoutExpired) as error:
                _remove(partial)
                raise RuntimeError(f"FFmpeg could not run: {error}") from error
            if done.returncode != 0:
                _remove(partial)
                raise RuntimeError(f"FFmpeg failed: {done.stderr.strip()[:500]}")
            os.replace(partial, self.path)


def _remove(path):
    try:
        os.remove(path)
    except OSError:
        pass


# ----------------------------------------------------------------------------------------------
# Jobs


def _form_text(form, name):
    value = form.get(name)
    if isinstance(value, list):
        value = value[-1] if value else None
    return value.strip() if isinstance(value, str) else None


def _form_number(form, name, default, low, high, kind):
    text = _form_text(form, name)
    if not text:
        return default
    try:
        value = kind(float(text)) if kind is int else float(text)
    except (ValueError, OverflowError):
        return default
    if value != value:  # NaN
        return default
    return min(max(value, low), high)


class Job:
    def __init__(self, task_id, form, now, files=()):
        self.task_id = task_id
        self.created = now
        self.queries = 0
        self.batch_size = _form_number(form, "batch_size", 2, 1, 8, int)
        self.audio_format = (_form_text(form, "audio_format") or "mp3").lower()
        if self.audio_format not in AUDIO_FORMATS:
            raise BadInput(f"unsupported audio_format: {self.audio_format}")
        seconds = _form_number(form, "audio_duration", 10.0, 1.0, 600.0, float)
        self.seconds = int(seconds) if float(seconds).is_integer() else round(seconds, 3)
        self.bpm = _form_number(form, "bpm", 120, 30, 300, int)
        self.keyscale = _form_text(form, "key_scale") or "C major"
        self.timesignature = _form_text(form, "time_signature") or "4"
        self.task_type = _form_text(form, "task_type") or "text2music"
        self.containers = {upload["field"]: upload.get("container") for upload in files}
        self.created_wall = int(time.time())
        self.outcome = None  # None while open, then ("done", [file names]) or ("failed", error text)


# ----------------------------------------------------------------------------------------------
# State shared by all connections


class Engine:
    def __init__(self, work_dir, token, job_seconds):
        self.work_dir = work_dir
        self.token = token
        self.default_settings = {
            "job_seconds": job_seconds,
            "advance": "time",
            "steps": 3,
            "output_url": "relative",
            "download": "normal",
            "download_seconds": 3.0,
            "lyrics": None,
            "job_error": None,
            "audio_io": "soundfile",
            "contract": "real",
            # The real engine's job cache (on by default) answers for started jobs, without error texts.
            "job_cache": True,
            "model": "unloaded",
            # The documented shapes only: how query_result sends `result` and `status`.
            "result_form": "text",
            "status_form": "number",
        }
        self.lock = threading.Lock()
        self.records = []
        self.faults = {}
        self.jobs = {}
        self.files = {}
        self.settings = dict(self.default_settings)
        self.adapters = set()

    @property
    def model_loaded(self):
        return self.settings["model"] == "loaded"

    def reset(self):
        with self.lock:
            files = list(self.files.values())
            self.records = []
            self.faults = {}
            self.jobs = {}
            self.files = {}
            self.settings = dict(self.default_settings)
            self.adapters = set()
        for audio in files:
            _remove(audio.path)

    def record(self, entry):
        with self.lock:
            self.records.append(entry)
            # A long local run polls for hours; the oldest records go first.
            if len(self.records) > MAX_RECORDS:
                del self.records[: len(self.records) - MAX_RECORDS]

    def take_fault(self, operation):
        """The fault to apply to this call of the operation, counting down a limited one.

        A fault with "after": n lets the next n calls pass unharmed first (a later pass of a
        multi-step operation can fail on its own)."""
        with self.lock:
            fault = self.faults.get(operation)
            if fault is None:
                return None
            after = fault.get("after")
            if after:
                fault["after"] = after - 1
                return None
            times = fault.get("times")
            if times is not None:
                if times <= 1:
                    del self.faults[operation]
                else:
                    fault["times"] = times - 1
            return dict(fault)

    def next_lyrics(self):
        """Scripted lyrics: a text, or a list served in order whose last entry then repeats."""
        with self.lock:
            scripted = self.settings["lyrics"]
            if isinstance(scripted, list):
                return scripted.pop(0) if len(scripted) > 1 else scripted[0]
            return scripted

    def add_job(self, form, files=()):
        job = Job(uuid.uuid4().hex, form, time.monotonic(), files)
        with self.lock:
            self.jobs[job.task_id] = job
            self.settings["model"] = "loaded"
        return job

    def advance(self, task_ids):
        """Moves the named jobs on and returns their (job or None, status, progress, message) states."""
        started = []
        states = {}
        with self.lock:
            settings = self.settings
            now = time.monotonic()
            for task_id in task_ids:
                if task_id in states:  # a repeated id moves its job on once per query
                    continue
                job = self.jobs.get(task_id)
                if job is None:
                    states[task_id] = (None, 0 if settings["contract"] == "real" else 2, 0.0, "task not found")
                    continue
                if job.outcome is None:
                    if settings["advance"] == "per_query":
                        job.queries += 1
                        steps = settings["steps"]
                        fraction = 1.0 if job.queries >= steps else (job.queries - 1) / (steps - 1)
                    elif settings["job_seconds"] <= 0:
                        fraction = 1.0
                    else:
                        fraction = (now - job.created) / settings["job_seconds"]
                        fraction = 0.0 if fraction < 0.1 else fraction
                    if fraction >= 1.0:
                        started.append(self._finish(job))
                    else:
                        message = "queued" if fraction == 0.0 else "running"
                        states[task_id] = (job, 0, round(min(fraction, 0.99), 2), message)
                        continue
                if job.outcome[0] == "failed":
                    states[task_id] = (job, 2, 1.0, job.outcome[1])
                else:
                    states[task_id] = (job, 1, 1.0, "succeeded")
        # One renderer per job, in variant order: the studio downloads the variants in that order.
        for files in started:
            if files:
                threading.Thread(target=_render_quietly, args=(files,), daemon=True).start()
        return [states[task_id] for task_id in task_ids]

    def _finish(self, job):
        error = self.settings["job_error"] or self._audio_io_error(job)
        if error:
            job.outcome = ("failed", error)
            return []
        extension = AUDIO_FORMATS[job.audio_format][0]
        names = []
        rendered = []
        for index in range(job.batch_size):
            name = f"{job.task_id}_{index + 1}.{extension}"
            audio = AudioFile(os.path.join(self.work_dir, name), job.audio_format, job.seconds,
                              220 + 110 * index)
            self.files[name] = audio
            names.append(name)
            rendered.append(audio)
        job.outcome = ("done", names)
        return rendered

    def _audio_io_error(self, job):
        """The engine's own error for inputs it cannot read or a format it cannot write."""
        if self.settings["audio_io"] == "torchcodec":
            return None
        reference = job.containers.get("reference_audio")
        if reference is not None and reference not in SOUNDFILE_READS:
            return "Invalid reference audio"
        source = job.containers.get("src_audio")
        if job.task_type != "text2music" and source is not None and source not in SOUNDFILE_READS:
            return "Invalid source audio"
        if job.audio_format not in SOUNDFILE_WRITES:
            return NO_TORCHCODEC_TEXT
        return None

    def audio_file(self, name):
        with self.lock:
            return self.files.get(name)


def _render_quietly(files):
    for audio in files:
        try:
            audio.ensure()
        except Exception as error:  # the download reports it again with a 500
            print(f"stand-in engine: {error}", file=sys.stderr, flush=True)


# ----------------------------------------------------------------------------------------------
# Request parsing


def parse_multipart(content_type, body):
    """Text fields and file parts of a multipart/form-data body, parsed with the email package."""
    head = f"Content-Type: {content_type}\r\nMIME-Version: 1.0\r\n\r\n".encode("utf-8", "replace")
    message = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(head + body)
    if not message.is_multipart():
        raise BadInput("multipart body could not be parsed")
    form = {}
    files = []
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        if not name:
            continue
        payload = part.get_payload(decode=True) or b""
        filename = part.get_filename()
        if filename is not None:
            files.append({
                "field": name,
                "filename": filename,
                "content_type": part.get_content_type() if part.get("content-type") else None,
                "size": len(payload),
                "container": audio_container(payload),
                "sha256": hashlib.sha256(payload).hexdigest(),
            })
        else:
            _add_field(form, name, payload.decode("utf-8", "replace"))
    return form, files


def _add_field(form, name, value):
    """A repeated field becomes a list, so that a double send stays visible in the record."""
    if name in form:
        previous = form[name]
        form[name] = (previous if isinstance(previous, list) else [previous]) + [value]
    else:
        form[name] = value


def parse_query(query):
    result = {}
    for name, values in parse_qs(query, keep_blank_values=True).items():
        result[name] = values[0] if len(values) == 1 else values
    return result


def tidy_lyrics(text):
    """Trailing blanks removed, runs of blank lines folded into one."""
    lines = [line.rstrip() for line in str(text).replace("\r\n", "\n").split("\n")]
    tidy = []
    for line in lines:
        if line or (tidy and tidy[-1]):
            tidy.append(line)
    return "\n".join(tidy).strip()


def sample_lyrics(query, language, instrumental):
    if instrumental:
        return "[inst]"
    subject = " ".join(str(query or "").split()[:4]) or ("die Nacht" if language == "de" else "the night")
    if language == "de":
        return (f"[Verse]\nIch denke an {subject}\nDie Straßen sind noch wach\n\n"
                f"[Chorus]\nWir singen von {subject}\nBis das Licht zerbricht")
    return (f"[Verse]\nI keep thinking of {subject}\nThe streets are still awake\n\n"
            f"[Chorus]\nWe sing about {subject}\nUntil the morning breaks")


# ----------------------------------------------------------------------------------------------
# Control API validation


def validate_fault(operation, fault):
    if operation not in OPERATION_NAMES:
        raise BadInput(f"unknown operation: {operation}")
    if fault is None:
        return None
    if not isinstance(fault, dict) or fault.get("kind") not in FAULT_KINDS:
        raise BadInput(f"fault for {operation} needs a kind of {sorted(FAULT_KINDS)}")
    fault = dict(fault)
    kind = fault["kind"]
    if kind == "http_error":
        status = fault.setdefault("status", 500)
        if not isinstance(status, int) or isinstance(status, bool) or not 200 <= status <= 599:
            raise BadInput("http_error status must be an integer 200-599")
        fault.setdefault("body", "stand-in engine failure")
        if not isinstance(fault.setdefault("echo_request", False), bool):
            raise BadInput("http_error echo_request must be true or false")
    elif kind == "envelope_error":
        fault.setdefault("error", "stand-in engine error")
    elif kind == "json" and "body" not in fault:
        raise BadInput("json fault needs a body")
    elif kind == "raw" and not isinstance(fault.get("body"), str):
        raise BadInput("raw fault needs a text body")
    elif kind == "delay":
        seconds = fault.setdefault("seconds", 1.0)
        if not _is_number(seconds) or seconds < 0:
            raise BadInput("delay seconds must be a number >= 0")
    if "after" in fault and fault["after"] is not None:
        if not isinstance(fault["after"], int) or isinstance(fault["after"], bool) or fault["after"] < 0:
            raise BadInput("after must be an integer >= 0")
    if "times" in fault and fault["times"] is not None:
        if not isinstance(fault["times"], int) or isinstance(fault["times"], bool) or fault["times"] < 1:
            raise BadInput("times must be an integer >= 1")
    return fault


def validate_settings(changes, defaults):
    result = {}
    for name, value in changes.items():
        if name not in defaults:
            raise BadInput(f"unknown setting: {name}")
        if value is None:
            result[name] = defaults[name]
        elif name in SETTING_CHOICES:
            if value not in SETTING_CHOICES[name]:
                raise BadInput(f"{name} must be one of {sorted(SETTING_CHOICES[name])}")
            result[name] = value
        elif name in ("job_seconds", "download_seconds"):
            if not _is_number(value) or value < 0:
                raise BadInput(f"{name} must be a number >= 0")
            result[name] = float(value)
        elif name == "steps":
            if not isinstance(value, int) or isinstance(value, bool) or value < 1:
                raise BadInput("steps must be an integer >= 1")
            result[name] = value
        elif name == "lyrics":
            if isinstance(value, list) and value and all(isinstance(v, str) for v in value):
                result[name] = list(value)
            elif isinstance(value, str):
                result[name] = value
            else:
                raise BadInput("lyrics must be a text or a non-empty list of texts")
        elif name == "job_cache":
            if not isinstance(value, bool):
                raise BadInput("job_cache must be true or false")
            result[name] = value
        elif name == "job_error":
            if not isinstance(value, str):
                raise BadInput("job_error must be a text or null")
            result[name] = value
    return result


def _is_number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool) and value == value


# ----------------------------------------------------------------------------------------------
# HTTP handler


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "StandInEngine/1.0"
    timeout = 120  # idle keep-alive connections end after this

    engine = None  # set in main()
    quiet = False  # --quiet: no line per request, errors only

    # Every method goes through one dispatcher, so that odd methods get a JSON answer too.
    def do_GET(self):
        self._dispatch()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = do_GET

    def log_request(self, code="-", size="-"):
        if not self.quiet:
            super().log_request(code, size)

    def log_message(self, format, *args):  # noqa: A002 - signature of the base class
        sys.stderr.write(f"stand-in engine: {self.address_string()} {format % args}\n")

    def send_error(self, code, message=None, explain=None):
        """Protocol errors of the base class answer as JSON and end the connection."""
        try:
            short, long = self.responses.get(code, ("Error", ""))
        except AttributeError:
            short, long = "Error", ""
        self.log_error("code %d, message %s", code, message)
        body = json.dumps({"detail": message or explain or long or short}).encode()
        self.send_response(code, message)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        if self.command != "HEAD" and code >= 200 and code not in (204, 304):
            self.wfile.write(body)

    # ------------------------------------------------------------------------------------------

    def _dispatch(self):
        self._answered = False
        try:
            url = urlsplit(self.path)
            path = url.path
            body = self._read_body()
            if body is None:
                return
            if path.startswith(CONTROL_PREFIX):
                self._control(path[len(CONTROL_PREFIX):], body)
            else:
                self._engine_request(path, url.query, body)
        except (BrokenPipeError, ConnectionResetError, TimeoutError, socket.timeout):
            self.close_connection = True
        except BadInput as error:
            self._send_json(400, {"detail": str(error)})
        except Exception as error:  # never let one request take the server down
            self.log_error("internal error: %r", error)
            if self._answered:
                self.close_connection = True
            else:
                self._send_json(500, {"detail": f"stand-in engine internal error: {error}"},
                                close=True)

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return self._read_chunked()
        length_text = self.headers.get("Content-Length")
        if length_text is None:
            return b""
        try:
            length = int(length_text)
            if length < 0:
                raise ValueError
        except ValueError:
            self._send_json(400, {"detail": "invalid Content-Length"}, close=True)
            return None
        if length > MAX_BODY_BYTES:
            self._send_json(413, {"detail": "request body too large"}, close=True)
            return None
        body = self.rfile.read(length)
        if len(body) != length:
            self.close_connection = True
            return None
        return body

    def _read_chunked(self):
        chunks = []
        total = 0
        while True:
            line = self.rfile.readline(1024)
            try:
                size = int(line.split(b";")[0].strip(), 16)
            except ValueError:
                self._send_json(400, {"detail": "invalid chunked body"}, close=True)
                return None
            if size == 0:
                while self.rfile.readline(1024) not in (b"\r\n", b"\n", b""):
                    pass
                return b"".join(chunks)
            total += size
            if total > MAX_BODY_BYTES:
                self._send_json(413, {"detail": "request body too large"}, close=True)
                return None
            chunks.append(self.rfile.read(size))
            self.rfile.readline(1024)

    # ------------------------------------------------------------------------------------------
    # Engine operations

    def _engine_request(self, path, query, body):
        engine = self.engine
        record = {
            "method": self.command,
            "path": path,
            "query": parse_query(query),
            "headers": self._header_dict(),
            "json": None,
            "form": {},
            "files": [],
        }
        parse_error = None
        content_type = self.headers.get("Content-Type", "")
        try:
            if content_type.lower().startswith("multipart/form-data"):
                record["form"], record["files"] = parse_multipart(content_type, body)
            elif "json" in content_type.lower() or body.lstrip()[:1] in (b"{", b"["):
                record["json"] = json.loads(body.decode("utf-8"))
            elif content_type.lower().startswith("application/x-www-form-urlencoded"):
                for name, value in parse_qs(body.decode("utf-8", "replace"),
                                            keep_blank_values=True).items():
                    for item in value:
                        _add_field(record["form"], name, item)
            elif body.strip():
                record["json"] = json.loads(body.decode("utf-8"))
        except (ValueError, UnicodeDecodeError, BadInput) as error:
            parse_error = str(error) or "request body could not be parsed"
        engine.record(record)

        if engine.token is not None and self.headers.get("Authorization") != f"Bearer {engine.token}":
            self._send_json(401, {"detail": "Unauthorized"})
            return
        operation = OPERATIONS.get((self.command, path))
        if operation is None:
            if path in OPERATION_PATHS:
                self._send_json(405, {"detail": "Method Not Allowed"})
            else:
                self._send_json(404, {"detail": "Not Found"})
            return
        fault = engine.take_fault(operation)
        if fault is not None:
            if self._apply_fault(fault, record):
                return
        if parse_error is not None:
            self._send_json(400, {"detail": f"request body could not be parsed: {parse_error}"})
            return
        getattr(self, f"_op_{operation}")(record)

    def _apply_fault(self, fault, record):
        """Answers with the fault; False when the normal answer still follows (a delay)."""
        kind = fault["kind"]
        if kind == "delay":
            time.sleep(fault["seconds"])
            return False
        if kind == "close":
            self.close_connection = True
            self._answered = True
            return True
        if kind == "http_error":
            body = fault["body"]
            if fault.get("echo_request"):
                # An engine that repeats what it was sent in its error, as real servers often do.
                body = {"detail": body, "form": record["form"], "json": record["json"]}
            if isinstance(body, str):
                self._send_bytes(fault["status"], body.encode("utf-8"), "text/plain; charset=utf-8")
            else:
                self._send_json(fault["status"], body)
        elif kind == "invalid_json":
            self._send_bytes(200, b"stand-in engine: this is not JSON {", "application/json")
        elif kind == "json_array":
            self._send_json(200, [1, 2])
        elif kind == "envelope_error":
            self._send_json(200, {"data": None, "code": 500, "error": fault["error"]})
        elif kind == "json":
            self._send_json(200, fault["body"])
        elif kind == "raw":
            self._send_bytes(200, fault["body"].encode("utf-8"), "application/json")
        return True

    def _real(self):
        return self.engine.settings["contract"] == "real"

    def _op_health(self, record):
        if self._real():
            loaded = self.engine.model_loaded
            self._send_json(200, envelope({
                "status": "ok", "service": "ACE-Step API", "version": "1.0", "models_initialized": loaded,
                "llm_initialized": False, "loaded_model": MODELS["default_model"] if loaded else None,
                "loaded_lm_model": None}))
        else:
            self._send_json(200, envelope({"status": "ok", "engine": "stand-in", "models_loaded": True}))

    def _op_models(self, record):
        if not self._real():
            self._send_json(200, envelope(json.loads(json.dumps(MODELS))))
            return
        # The OpenRouter-style router that the real server registers first: no envelope, and only
        # models that are loaded.
        data = []
        if self.engine.model_loaded:
            name = MODELS["default_model"]
            data.append({"id": f"acestep/{name}", "name": f"ACE-Step {name}", "created": 0,
                         "input_modalities": ["text", "audio"], "output_modalities": ["audio", "text"],
                         "context_length": 4096, "max_output_length": 300,
                         "pricing": {"prompt": "0", "completion": "0", "request": "0"},
                         "description": "AI music generation model"})
        self._send_json(200, {"object": "list", "data": data})

    def _op_model_inventory(self, record):
        if not self._real():
            self._send_json(404, {"detail": "Not Found"})
            return
        loaded = self.engine.model_loaded
        models = [dict(model, is_loaded=loaded and model["is_default"],
                       supported_task_types=["text2music", "repaint", "cover"])
                  for model in MODELS["models"]]
        self._send_json(200, envelope({"models": models, "default_model": MODELS["default_model"],
                                       "lm_models": [], "loaded_lm_model": None, "llm_initialized": False}))

    def _op_release_task(self, record):
        form = record["form"] if record["form"] else (record["json"] if isinstance(record["json"], dict) else {})
        form = {name: value if isinstance(value, (str, list)) else json.dumps(value)
                for name, value in form.items()}
        job = self.engine.add_job(form, record["files"])
        self._send_json(200, envelope({"task_id": job.task_id, "queue_position": 1}))

    def _op_query_result(self, record):
        body = record["json"]
        task_ids = body.get("task_id_list") if isinstance(body, dict) else None
        if isinstance(task_ids, str):
            try:
                decoded = json.loads(task_ids)
                task_ids = decoded if isinstance(decoded, list) else [task_ids]
            except ValueError:
                task_ids = [task_ids]
        if not isinstance(task_ids, list) or not all(isinstance(t, str) for t in task_ids):
            raise BadInput("task_id_list must be a list of task ids")
        settings = self.engine.settings
        items = []
        for task_id, (job, status, progress, message) in zip(task_ids, self.engine.advance(task_ids)):
            if settings["contract"] == "real":
                items.append(self._real_query_item(task_id, job, status, progress, message))
                continue
            result = []
            if status == 1:
                result = [self._output_item(job, name) for name in job.outcome[1]]
            if settings["result_form"] == "text":
                result = json.dumps(result)
            elif settings["result_form"] == "object":
                result = result[0] if result else {}
            if settings["status_form"] == "text":
                status = {0: "running", 1: "succeeded", 2: "failed"}[status]
            items.append({
                "task_id": task_id,
                "status": status,
                "progress": progress,
                "error": message if status in (2, "failed") else None,
                "message": message,
                "result": result,
            })
        self._send_json(200, envelope(items))

    def _real_query_item(self, task_id, job, status, progress, message):
        """An item as the real server builds it: only task_id, status, result (JSON text) and
        progress_text; a job it does not know is status 0 with an empty result, like a queued one."""
        if job is None:
            return {"task_id": task_id, "result": "[]", "status": 0}
        common = {"wave": "", "status": status, "create_time": job.created_wall, "env": "development"}
        if status == 1:
            result = [dict(self._output_item(job, name), **common, prompt="", lyrics="")
                      for name in job.outcome[1]]
        elif message == "queued" or not self.engine.settings["job_cache"]:
            # From the engine's job store: the error text, when there is one, inside the result.
            result = [dict(common, file="", prompt="", lyrics="", metas={}, progress=progress,
                           stage={0: message, 2: "failed"}[status],
                           error=message if status == 2 else None)]
        else:
            # From its job cache, which answers once a job has started: no error text at all.
            result = [dict(common, file="", progress=progress, stage={0: message, 2: "failed"}[status])]
        return {"task_id": task_id, "result": json.dumps(result, ensure_ascii=False), "status": status,
                "progress_text": f"stand-in engine: {message}"}

    def _output_item(self, job, name):
        mode = self.engine.settings["output_url"]
        relative = f"/v1/audio?path={quote(name)}"
        host, port = self._own_host_port()
        if mode in ("relative", "audio_url"):
            address = relative
        elif mode == "foreign":
            other = "127.0.0.2" if host != "127.0.0.2" else "127.0.0.3"
            address = f"http://{other}:{port}{relative}"
        elif mode == "userinfo":
            address = f"http://user:secret@{host}:{port}{relative}"
        elif mode == "fragment":
            address = f"http://{host}:{port}{relative}#part"
        else:
            address = f"http://{host}:{port}{relative}"
        item = {"audio_url" if mode == "audio_url" else "file": address}
        item["metas"] = {"bpm": job.bpm, "keyscale": job.keyscale,
                         "timesignature": job.timesignature, "duration": job.seconds}
        if self._real():
            item["metas"]["genres"] = "N/A"
            if job.task_type in ("cover", "repaint"):
                # The real server has no language-model metadata for these and fills in "N/A".
                item["metas"] = {key: "N/A" for key in ("bpm", "duration", "genres", "keyscale", "timesignature")}
        return item

    def _own_host_port(self):
        """The origin the client used (Host header), so that "absolute" matches its engine address."""
        own_host, own_port = self.server.server_address[:2]
        host_header = self.headers.get("Host", "")
        match = re.fullmatch(r"(\[[^\]]+\]|[^:]+)(?::(\d+))?", host_header)
        if match:
            return match.group(1), int(match.group(2) or 80)
        return (f"[{own_host}]" if ":" in own_host else own_host), own_port

    def _op_audio(self, record):
        name = record["query"].get("path")
        audio = None
        if isinstance(name, str) and SAFE_FILE_NAME.match(name) and ".." not in name:
            audio = self.engine.audio_file(name)
            path = os.path.join(self.engine.work_dir, name)
            if audio is None and not os.path.isfile(path):
                path = None
        else:
            path = None
        if path is None:
            self._send_json(404, {"detail": "audio file not found"})
            return
        if audio is not None:
            audio.ensure()
        extension = name.rsplit(".", 1)[-1].lower()
        size = os.path.getsize(path)
        mode = self.engine.settings["download"]
        self.send_response(200)
        self.send_header("Content-Type", CONTENT_TYPES.get(extension, "application/octet-stream"))
        self.send_header("Content-Length", str(size))
        if mode == "broken":
            self.send_header("Connection", "close")
        self.end_headers()
        self._answered = True
        if self.command == "HEAD":
            return
        with open(path, "rb") as source:
            if mode == "broken":
                self.wfile.write(source.read(size // 2))
                self.close_connection = True
            elif mode == "slow":
                pieces = 20
                piece = max(1, -(-size // pieces))
                pause = self.engine.settings["download_seconds"] / pieces
                while chunk := source.read(piece):
                    self.wfile.write(chunk)
                    time.sleep(pause)
            else:
                shutil.copyfileobj(source, self.wfile, 1 << 16)

    def _json_object(self, record):
        body = record["json"]
        if not isinstance(body, dict):
            raise BadInput("a JSON object is expected")
        return body

    def _op_format_input(self, record):
        body = self._json_object(record)
        scripted = self.engine.next_lyrics()
        lyrics = scripted if scripted is not None else tidy_lyrics(body.get("lyrics") or "")
        prompt = str(body.get("prompt") or "").strip()
        self._send_json(200, envelope({
            "lyrics": lyrics, "bpm": 120, "key_scale": "A minor", "time_signature": "4",
            "duration": 180, "caption": prompt or "stand-in caption",
        }))

    def _op_create_sample(self, record):
        body = self._json_object(record)
        scripted = self.engine.next_lyrics()
        lyrics = scripted if scripted is not None else sample_lyrics(
            body.get("query"), str(body.get("vocal_language") or "en"), body.get("instrumental") is True)
        language = str(body.get("vocal_language") or "en")
        if self._real():
            # The real sample writer names these without underscores.
            self._send_json(200, envelope({
                "caption": str(body.get("query") or "").strip(), "lyrics": lyrics, "bpm": 120,
                "keyscale": "A minor", "duration": 180.0, "timesignature": "4", "vocal_language": language,
            }))
            return
        self._send_json(200, envelope({
            "lyrics": lyrics, "bpm": 120, "key_scale": "A minor", "time_signature": "4",
            "duration": 180, "caption": str(body.get("query") or "").strip(),
        }))

    def _op_lora_load(self, record):
        body = self._json_object(record)
        if not self._real():
            self._send_json(200, envelope({"loaded": True, "adapter_name": body.get("adapter_name"),
                                           "lora_path": body.get("lora_path")}))
            return
        if not self.engine.model_loaded:
            self._send_json(500, {"detail": "Model not initialized"})
            return
        path = str(body.get("lora_path") or "").strip()
        name = str(body.get("adapter_name") or "").strip() or os.path.basename(path.rstrip("/"))
        if not path:
            refusal = "\u274c Please provide a LoRA path."
        elif not os.path.exists(path):
            refusal = f"\u274c LoRA path not found: {path}"
        elif not os.path.isfile(os.path.join(path, "adapter_config.json")):
            refusal = ("\u274c Invalid adapter: expected PEFT LoRA directory containing adapter_config.json "
                       f"or LoKr artifact lokr_weights.safetensors in {path}")
        elif name in self.engine.adapters:
            refusal = f"\u274c Adapter name already in use: {name}. Use a different name or remove it first."
        else:
            refusal = None
        if refusal:
            self._send_json(400, {"detail": refusal})
            return
        self.engine.adapters.add(name)
        answer = {"message": f"\u2705 LoRA loaded from {path}", "lora_path": path}
        if body.get("adapter_name"):
            answer["adapter_name"] = name
        self._send_json(200, envelope(answer))

    # ------------------------------------------------------------------------------------------
    # Control API

    def _control(self, name, body):
        engine = self.engine
        changes = None
        if self.command == "POST" and name in ("faults", "settings"):
            try:
                changes = json.loads(body.decode("utf-8") or "{}")
            except (ValueError, UnicodeDecodeError):
                raise BadInput("a JSON object is expected") from None
            if not isinstance(changes, dict):
                raise BadInput("a JSON object is expected")
        if (self.command, name) == ("GET", "requests"):
            with engine.lock:
                records = json.dumps(engine.records, ensure_ascii=False)
            self._send_bytes(200, records.encode("utf-8"), "application/json")
        elif (self.command, name) == ("POST", "reset"):
            engine.reset()
            self._send_json(200, {"reset": True})
        elif name == "faults" and self.command in ("GET", "POST"):
            if changes:
                validated = {op: validate_fault(op, fault) for op, fault in changes.items()}
                with engine.lock:
                    for op, fault in validated.items():
                        if fault is None:
                            engine.faults.pop(op, None)
                        else:
                            engine.faults[op] = fault
            with engine.lock:
                faults = json.loads(json.dumps(engine.faults))
            self._send_json(200, {"faults": faults})
        elif name == "settings" and self.command in ("GET", "POST"):
            if changes:
                validated = validate_settings(changes, engine.default_settings)
                with engine.lock:
                    engine.settings.update(validated)
            with engine.lock:
                settings = json.loads(json.dumps(engine.settings))
            self._send_json(200, {"settings": settings})
        else:
            self._send_json(404, {"detail": "unknown control call"})

    # ------------------------------------------------------------------------------------------

    def _header_dict(self):
        headers = {}
        for name, value in self.headers.items():
            key = name.lower()
            headers[key] = f"{headers[key]}, {value}" if key in headers else value
        return headers

    def _send_json(self, status, value, close=False):
        body = json.dumps(value, ensure_ascii=False).encode("utf-8")
        self._send_bytes(status, body, "application/json", close)

    def _send_bytes(self, status, body, content_type, close=False):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        if close:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self._answered = True
        if self.command != "HEAD":
            self.wfile.write(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    # Sockets the handler leaves open after shutdown must not block the exit.
    block_on_close = False


class Server6(Server):
    address_family = socket.AF_INET6


# ----------------------------------------------------------------------------------------------


def main(argv=None):
    parser = argparse.ArgumentParser(description="Stand-in for the music engine's REST API.")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8001, help="0 lets the system pick a free port")
    parser.add_argument("--token", default=None, help="require 'Authorization: Bearer TOKEN'")
    parser.add_argument("--work-dir", default=None, help="folder for audio files (default: a temporary one)")
    parser.add_argument("--job-seconds", type=float, default=2.0, help="wall time from release to done")
    parser.add_argument("--exit-with-stdin", action="store_true",
                        help="end when standard input reaches end of file (parent gone)")
    parser.add_argument("--quiet", action="store_true", help="log errors only, no line per request")
    args = parser.parse_args(argv)

    if shutil.which("ffmpeg") is None:
        print("stand-in engine: ffmpeg not found on PATH", file=sys.stderr)
        return 1
    owned_dir = None
    if args.work_dir:
        work_dir = os.path.abspath(args.work_dir)
        os.makedirs(work_dir, exist_ok=True)
    else:
        work_dir = owned_dir = tempfile.mkdtemp(prefix="standin-engine-")

    Handler.quiet = args.quiet
    Handler.engine = Engine(work_dir, args.token or None, max(0.0, args.job_seconds))
    server_class = Server6 if ":" in args.host else Server
    try:
        server = server_class((args.host, args.port), Handler)
    except OSError as error:
        print(f"stand-in engine: cannot listen on {args.host}:{args.port}: {error}", file=sys.stderr)
        if owned_dir:
            shutil.rmtree(owned_dir, ignore_errors=True)
        return 1

    stop = threading.Event()
    for signum in (signal.SIGTERM, signal.SIGINT):
        signal.signal(signum, lambda *_: stop.set())
    if args.exit_with_stdin:
        threading.Thread(target=lambda: (sys.stdin.buffer.read(), stop.set()), daemon=True).start()

    host, port = server.server_address[:2]
    shown_host = f"[{host}]" if ":" in host else host
    try:
        print(f"Stand-in engine listening on http://{shown_host}:{port}", flush=True)
    except (BrokenPipeError, OSError):
        pass
    print(f"stand-in engine: work dir {work_dir}", file=sys.stderr, flush=True)

    serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.2}, daemon=True)
    serving.start()
    while not stop.wait(0.5):
        pass
    server.shutdown()
    server.server_close()
    if owned_dir:
        shutil.rmtree(owned_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
