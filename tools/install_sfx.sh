#!/usr/bin/env bash
# Installs MOSS SoundEffect into its own virtual environment beside the engine's: the MOSS-TTS
# checkout, the pinned Python packages, a check that the MOSS pipeline imports and sees the AMD
# GPU through the engine's ROCm PyTorch, and the local German-to-English translation model. Run by
# install_sfx_worker.sh, which holds the install lock:
#
#   install_sfx.sh [<base interpreter>]
#
# Environment: ZIVURERORED_INSTALL_WORKER_PID (pid in every status document),
# ZIVURERORED_INSTALL_STATUS_WRITER, ZIVURERORED_MOSS_STATUS_FILE, ZIVURERORED_SFX_INSTALL_LOG, and
# ZIVURERORED_MOSS_REPOSITORY for a mirror of the MOSS-TTS repository (pip's own PIP_INDEX_URL
# likewise names another package index).
# Self-contained: the component update runs a staged copy of it.
#
# Exit status: 0 after writing the ready marker; 1 on a detected failure; otherwise the status of
# the failing command.
set -euo pipefail

SCRIPT_DIR="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)"
PROJECT_ROOT="$(dirname -- "$SCRIPT_DIR")"
BASE_PYTHON="${1:-/home/velmarant/.venvs/velmarant/bin/python}"
SERVICE_USER="velmarant"
H="/home/velmarant"
ENGINE_ENV="$H/.venvs/velmarant"
MOSS_ENV="$H/.venvs/zivurerored-sfx"
MOSS_PYTHON="$MOSS_ENV/bin/python"
READY_MARKER="$MOSS_ENV/.zivurerored-ready-v3"
CHECKOUT="$H/engine/MOSS-TTS"
PACKAGE_DIR="$CHECKOUT/moss_soundeffect_v2"
MOSS_REPOSITORY="${ZIVURERORED_MOSS_REPOSITORY:-https://github.com/OpenMOSS/MOSS-TTS.git}"
STATUS_WRITER="${ZIVURERORED_INSTALL_STATUS_WRITER:-$SCRIPT_DIR/write_install_status}"
STATUS_FILE="${ZIVURERORED_MOSS_STATUS_FILE:-$MOSS_ENV/.zivurerored-moss-status.json}"
LOG_FILE="${ZIVURERORED_SFX_INSTALL_LOG:-$PROJECT_ROOT/logs/moss-install.log}"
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

status prepare "MOSS-SoundEffect wird vorbereitet …"
# An interrupted re-installation must never look ready.
rm -f -- "$READY_MARKER"

status download "MOSS-Quellpaket wird geladen bzw. aktualisiert …"
export GIT_TERMINAL_PROMPT=0 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_DEFAULT_TIMEOUT=30 PIP_RETRIES=2
mkdir -p -- "$H/engine"
if [[ ! -d $CHECKOUT/.git ]]; then
  # A folder without .git is a partial clone: start again.
  rm -rf -- "$CHECKOUT"
  git clone --depth 1 --branch main -- "$MOSS_REPOSITORY" "$CHECKOUT"
else
  # Only this checkout is trusted, and only for these two commands.
  git -c "safe.directory=$CHECKOUT" -C "$CHECKOUT" fetch --depth 1 origin main
  git -c "safe.directory=$CHECKOUT" -C "$CHECKOUT" reset --hard FETCH_HEAD
fi
[[ -s $PACKAGE_DIR/pyproject.toml && -s $PACKAGE_DIR/pipeline_moss_soundeffect.py ]] ||
  fail "MOSS-SoundEffect-Quellpaket ist unvollstaendig."

if [[ ! -x $MOSS_PYTHON ]]; then
  status environment "Separate MOSS-Python-Umgebung wird erstellt …"
  "$BASE_PYTHON" -m venv "$MOSS_ENV"
fi

# The engine environment's ROCm PyTorch and torchaudio are used through a path file: no second
# PyTorch, never a CUDA build.
engine_site="$("$ENGINE_ENV/bin/python" -c 'import site; print(site.getsitepackages()[0])')"
moss_site="$("$MOSS_PYTHON" -c 'import site; print(site.getsitepackages()[0])')"
mkdir -p -- "$moss_site"
printf '%s\n' "$engine_site" >"$moss_site/zivurerored-rocm-base.pth"
if [[ $EUID -eq 0 ]]; then
  chown "$SERVICE_USER:" -- "$moss_site/zivurerored-rocm-base.pth"
fi

status dependencies "MOSS-Python-Abhängigkeiten werden installiert …"
"$MOSS_PYTHON" -m pip install --upgrade pip wheel setuptools
"$MOSS_PYTHON" -m pip install --no-deps \
  numpy==1.26.4 einops==0.8.2 Pillow==12.2.0 tqdm==4.67.3 safetensors==0.7.0 transformers==4.57.1 \
  diffusers==0.37.1 ftfy==6.3.1 regex==2026.4.4 soundfile==0.13.1 imageio==2.37.3 \
  'typing-extensions>=4.10' huggingface_hub==0.36.0 tokenizers==0.22.1 sentencepiece==0.2.1 \
  descript-audiotools==0.7.2
"$MOSS_PYTHON" -m pip install --upgrade --no-deps \
  argbind ffmpy flatten-dict importlib-resources ipython julius librosa markdown2 pyloudnorm pystoi \
  randomname rich tensorboard torch-stoi protobuf==3.20.3
"$MOSS_PYTHON" -m pip install --no-deps -e "$PACKAGE_DIR"

status gpu_check "MOSS-Import und AMD-ROCm-Verbindung werden geprüft …"
gpu_rc=0
# Imported by its package name, as the worker does, and not from inside the package folder: the
# folder's modules import each other relatively. The call must take the worker's keywords.
(cd "$H" && as_service_user env HSA_ENABLE_DXG_DETECTION=1 HSA_OVERRIDE_GFX_VERSION=11.0.0 \
  HF_HOME=/home/velmarant/.cache/huggingface TORCHDYNAMO_DISABLE=1 "$MOSS_PYTHON" -c '
import inspect, sys
import torch
import moss_soundeffect_v2.pipeline_moss_soundeffect as module
pipeline = getattr(module, "MossSoundEffectPipeline", None)
if not inspect.isclass(pipeline) or not hasattr(pipeline, "from_pretrained"):
    raise ImportError("moss_soundeffect_v2.pipeline_moss_soundeffect defines no MossSoundEffectPipeline")
wanted = {"prompt", "seconds", "num_inference_steps", "cfg_scale", "sigma_shift", "seed", "num_channels",
          "progress_bar_cmd"}
missing = wanted - set(inspect.signature(pipeline.__call__).parameters)
if missing:
    raise TypeError("MossSoundEffectPipeline takes no " + ", ".join(sorted(missing)))
if not getattr(torch.version, "hip", None):
    sys.exit(3)
if not torch.cuda.is_available():
    sys.exit(4)
') || gpu_rc=$?
case $gpu_rc in
  0) ;;
  3) fail "Die MOSS-Umgebung verwendet kein ROCm-PyTorch." ;;
  4) fail "Die AMD-GPU ist fuer den SFX-Dienst nicht verfuegbar." ;;
  *) exit "$gpu_rc" ;;
esac

status translation_model "Lokales Übersetzungsmodell wird vorbereitet (Erstinstallation kann länger dauern) …"
as_service_user env HF_HOME=/home/velmarant/.cache/huggingface TORCHDYNAMO_DISABLE=1 "$MOSS_PYTHON" -c '
from transformers import MarianMTModel, MarianTokenizer
MarianTokenizer.from_pretrained("Helsinki-NLP/opus-mt-de-en")
MarianMTModel.from_pretrained("Helsinki-NLP/opus-mt-de-en").to("cpu")
'
log "Deutsche Soundbeschreibungen können lokal ins Englische übersetzt werden."

touch -- "$READY_MARKER"
if [[ $EUID -eq 0 ]]; then
  chown -hR "$SERVICE_USER:" -- "$MOSS_ENV" "$CHECKOUT"
fi
python3 "$STATUS_WRITER" "$STATUS_FILE" ready ready \
  "MOSS SoundEffect ist installiert. Das eigentliche Generierungsmodell wird bei der ersten Nutzung geladen." \
  "" "$WORKER_PID" >/dev/null 2>&1 || true
log "MOSS SoundEffect ist installiert."
exit 0
