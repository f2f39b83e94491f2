#!/usr/bin/env bash
# Installs KI-Vocal-FX (Demucs 4.0.1 vocal separation on the CPU plus FFmpeg filters) into its own
# virtual environment beside the engine's, using the engine's ROCm PyTorch through a path file.
# Run by install_vocal_fx_worker.sh, which holds the install lock:
#
#   install_vocal_fx.sh [<base interpreter>] [<log file>]
#
# Environment: ZIVURERORED_INSTALL_WORKER_PID (pid in every status document),
# ZIVURERORED_INSTALL_STATUS_WRITER, ZIVURERORED_VOCAL_STATUS_FILE.
# Self-contained: the component update runs a staged copy of it beside the Demucs runner.
#
# Exit status: 0 after writing the ready marker; 1 on a detected failure; otherwise the status of
# the failing command.
set -euo pipefail

SCRIPT_DIR="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)"
PROJECT_ROOT="$(dirname -- "$SCRIPT_DIR")"
BASE_PYTHON="${1:-/home/velmarant/.venvs/velmarant/bin/python}"
LOG_FILE="${2:-$PROJECT_ROOT/logs/vocal-fx-install.log}"
SERVICE_USER="velmarant"
H="/home/velmarant"
ENGINE_ENV="$H/.venvs/velmarant"
VOCAL_ENV="$H/.venvs/zivurerored-vocalfx"
VOCAL_PYTHON="$VOCAL_ENV/bin/python"
READY_MARKER="$VOCAL_ENV/.zivurerored-vocal-fx-ready-v6"
RUNNER="$SCRIPT_DIR/demucs_compat_runner"
STATUS_WRITER="${ZIVURERORED_INSTALL_STATUS_WRITER:-$SCRIPT_DIR/write_install_status}"
STATUS_FILE="${ZIVURERORED_VOCAL_STATUS_FILE:-$VOCAL_ENV/.zivurerored-vocal-fx-status.json}"
WORKER_PID="${ZIVURERORED_INSTALL_WORKER_PID:-}"

mkdir -p -- "$(dirname -- "$LOG_FILE")" 2>/dev/null || true
if touch -- "$LOG_FILE" 2>/dev/null; then
  chmod 0664 -- "$LOG_FILE" 2>/dev/null || true
fi
exec >>"$LOG_FILE" 2>&1

log() { printf '[%s] %s\n' "$(date -Is)" "$*"; }

fail() {
  log "FEHLER: $*"
  exit 1
}

# Status writes never abort the installation.
status() {
  python3 "$STATUS_WRITER" "$STATUS_FILE" installing "$1" "$2" "" "$WORKER_PID" >/dev/null 2>&1 || true
  log "$2"
}

# Runs a command as the service user: directly when already that user, else through runuser.
as_service_user() {
  if [[ "$(id -un)" == "$SERVICE_USER" ]]; then
    "$@"
  else
    runuser -u "$SERVICE_USER" -- "$@"
  fi
}

[[ -x $BASE_PYTHON ]] || fail "ROCm-Python nicht gefunden: $BASE_PYTHON"

status prepare "Demucs / FFmpeg werden vorbereitet …"
# An interrupted re-installation must never look ready.
rm -f -- "$READY_MARKER"
command -v ffmpeg >/dev/null 2>&1 ||
  fail "FFmpeg wurde nicht gefunden. Bitte ZivurErored über INSTALL_ZIVURERORED.cmd reparieren."

if [[ ! -x $VOCAL_PYTHON ]]; then
  status environment "Separate Vocal-FX-Python-Umgebung wird erstellt …"
  "$BASE_PYTHON" -m venv "$VOCAL_ENV"
fi

# The engine environment's ROCm PyTorch and torchaudio are used through a path file: no second
# PyTorch, never a CUDA build.
engine_site="$("$ENGINE_ENV/bin/python" -c 'import site; print(site.getsitepackages()[0])')"
vocal_site="$("$VOCAL_PYTHON" -c 'import site; print(site.getsitepackages()[0])')"
mkdir -p -- "$vocal_site"
printf '%s\n' "$engine_site" >"$vocal_site/zivurerored-rocm-base.pth"
if [[ $EUID -eq 0 ]]; then
  chown "$SERVICE_USER:" -- "$vocal_site/zivurerored-rocm-base.pth"
fi

export PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_DEFAULT_TIMEOUT=30 PIP_RETRIES=2
status dependencies "Demucs, submitit und alle benötigten Hilfspakete werden installiert …"
"$VOCAL_PYTHON" -m pip install --upgrade pip wheel setuptools
# No second PyTorch and no TorchCodec: without dependencies, the engine's builds stay in use.
"$VOCAL_PYTHON" -m pip install --upgrade --no-deps \
  demucs==4.0.1 'dora-search>=0.1.12' openunmix 'lameenc>=1.2' julius einops omegaconf retrying \
  submitit treetable pyyaml argbind tqdm 'cloudpickle>=3.0.0,<4' soundfile==0.13.1

status validation "Demucs, SoundFile-WAV-Ausgabe und FFmpeg-Filter werden geprüft …"
as_service_user env HSA_ENABLE_DXG_DETECTION=1 HSA_OVERRIDE_GFX_VERSION=11.0.0 TORCHDYNAMO_DISABLE=1 \
  OMP_NUM_THREADS=2 MKL_NUM_THREADS=2 "$VOCAL_PYTHON" -c '
import os, tempfile
import cloudpickle
import submitit
import submitit.helpers  # noqa: F401
import torch
import soundfile
import torchaudio  # noqa: F401
import demucs.separate  # noqa: F401

probe = {"zivurerored": "vocal-fx-dependency-check"}
if cloudpickle.loads(cloudpickle.dumps(probe)) != probe:
    raise SystemExit("cloudpickle round trip changed the object")

signal = torch.zeros(4800, dtype=torch.float32, device="cpu")
signal[100:500] = torch.linspace(-0.5, 0.5, 400)
with tempfile.TemporaryDirectory(prefix="nuvra-vocal-soundfile-") as folder:
    path = os.path.join(folder, "check.wav")
    soundfile.write(path, signal.numpy().reshape(-1, 1), 48000, subtype="PCM_16", format="WAV")
    if os.path.getsize(path) <= 1024:
        raise SystemExit("SoundFile wrote a WAV file of at most 1024 bytes")
    data, rate = soundfile.read(path, always_2d=True)
    if rate != 48000 or data.shape != (4800, 1):
        raise SystemExit(f"SoundFile read back {rate} Hz and shape {data.shape}")
'

filters="$(ffmpeg -hide_banner -filters 2>/dev/null)" ||
  fail "FFmpeg-Filterliste konnte nicht gelesen werden."
for filter in highpass lowpass equalizer acompressor asoftclip acrusher tremolo; do
  [[ " ${filters//[[:space:]]/ } " == *" $filter "* ]] || fail "FFmpeg-Filter fehlt: $filter"
done

# Proves the runner and Demucs's command line together.
as_service_user env TORCHDYNAMO_DISABLE=1 "$VOCAL_PYTHON" "$RUNNER" --help >/dev/null

# The marker appears whole or not at all.
printf '%s\n' "$(date -Is)" >"$READY_MARKER.tmp"
if [[ $EUID -eq 0 ]]; then
  chown "$SERVICE_USER:" -- "$READY_MARKER.tmp"
fi
mv -f -- "$READY_MARKER.tmp" "$READY_MARKER"
if [[ $EUID -eq 0 ]]; then
  chown -hR "$SERVICE_USER:" -- "$VOCAL_ENV"
fi
python3 "$STATUS_WRITER" "$STATUS_FILE" ready ready \
  "KI-Vocal-FX ist einsatzbereit. Das htdemucs-Modell wird bei der ersten Verarbeitung geladen." \
  "" "$WORKER_PID" >/dev/null 2>&1 || true
log "KI-Vocal-FX ist einsatzbereit."
exit 0
