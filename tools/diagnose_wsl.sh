#!/usr/bin/env bash
# Linux half of the ZivurErored system diagnosis. The Windows diagnosis runs it as root:
#   wsl.exe ... --user root --exec env ZIVURERORED_PROJECT_ROOT_B64=<base64 root> bash <root>/tools/diagnose_wsl.sh
# It only reads and reports to standard output; ZIVURERORED_DIAG_OUTPUT (formerly
# VELMARANT_DIAG_OUTPUT) names a file that receives a copy. There is deliberately no strict mode:
# every section is attempted, whatever failed before it.

BASE_HOME="${ZIVURERORED_SERVICE_HOME:-/home/velmarant}"
SERVICE_USER=velmarant
PYTHON="${ZIVURERORED_PYTHON:-$BASE_HOME/.venvs/velmarant/bin/python}"
ENGINE="${ZIVURERORED_ENGINE_DIR:-$BASE_HOME/engine/ACE-Step-1.5}"
LOG_DIR="${ZIVURERORED_LOG_DIR:-$BASE_HOME/Velmarant-Studio/logs}"
ENGINE_FILES=(acestep/api_server.py acestep/api/server_cli.py acestep/api/http/release_task_route.py
  acestep/handler.py acestep/inference.py acestep/llm_inference.py requirements-rocm.txt
  requirements-rocm-linux.txt pyproject.toml)
PROJECT_FILES=(app/main app/static/index.html app/static/app.js app/static/styles.css requirements.txt
  tools/launcher tools/start_wsl.sh)

PROJECT_ROOT=""
if [[ -n ${ZIVURERORED_PROJECT_ROOT_B64:-} ]]; then
  PROJECT_ROOT="$(printf '%s' "$ZIVURERORED_PROJECT_ROOT_B64" | base64 --decode 2>/dev/null)" || PROJECT_ROOT=""
elif [[ -n ${VELMARANT_PROJECT_ROOT:-} ]]; then
  PROJECT_ROOT="$VELMARANT_PROJECT_ROOT"
fi
DIAG_OUTPUT="${ZIVURERORED_DIAG_OUTPUT:-${VELMARANT_DIAG_OUTPUT:-}}"

section() {
  printf '\n================ %s ================\n' "$1"
}

# Runs a command with its error output; a program that is not installed gives "FEHLT: <name>".
report() {
  if ! command -v "$1" >/dev/null 2>&1; then
    echo "FEHLT: $1"
    return 0
  fi
  "$@" 2>&1
}

# The engine interpreter and the engine's modules live in folders the service user can write, so
# the diagnosis (started as root) runs them as that user: code the service user could change never
# runs as root. Without the account, or when not started as root, they run as the caller.
as_runtime_account() {
  if [[ $EUID -eq 0 ]] && id -u "$SERVICE_USER" >/dev/null 2>&1; then
    runuser -u "$SERVICE_USER" -- "$@"
  else
    "$@"
  fi
}

# The GPU check of the engine interpreter, for root and for the service user.
GPU_CHECK='
import sys
print("Python:", sys.version.split()[0])
try:
    import torch
    print("PyTorch:", torch.__version__)
    print("HIP:", getattr(torch.version, "hip", None))
    available = torch.cuda.is_available()
    print("GPU available:", available)
    print("GPU name:", torch.cuda.get_device_name(0) if available else "-")
except BaseException:
    import traceback
    print("IMPORT ERROR:")
    traceback.print_exc(file=sys.stdout)
'
# The engine's own imports as the services use them, from the engine folder.
ENGINE_IMPORTS='
import sys, traceback
sys.path.insert(0, ".")
try:
    import acestep.api_server
    import acestep.handler
    print("ACE-Step API / Handler Import: OK")
except BaseException:
    print("IMPORT ERROR:")
    traceback.print_exc(file=sys.stdout)
'

# Prints the last 100 lines of a log without following a link: the log folder belongs to the
# service user, and this report is read on the Windows side.
log_tail() {
  if [[ -L $1 || ! -f $1 ]]; then
    echo "FEHLT/LEER: $1"
    return 0
  fi
  dd if="$1" iflag=nofollow,nonblock status=none 2>&1 | tail -n 100
}

diagnose() {
  section "ZIVURERORED WSL DIAGNOSE $(date -Is)"
  echo "Project root: ${PROJECT_ROOT:-nicht gesetzt}"
  echo "Linux user: $(id -un) (uid $(id -u)); Gruppen: $(id -Gn)"
  echo "Kernel: $(uname -a)"

  section "OS / WSL"
  if [[ -r /etc/os-release ]]; then cat /etc/os-release; else echo "FEHLT: /etc/os-release"; fi
  echo "WSL_INTEROP=${WSL_INTEROP:-nicht gesetzt}"

  section "Hardware / Speicher"
  report free -h
  report df -h / /home /mnt/c

  section "WSL GPU Device"
  ls -l /dev/dxg 2>&1

  section "ROCm / rocminfo"
  if command -v rocminfo >/dev/null 2>&1; then
    HSA_ENABLE_DXG_DETECTION=1 HSA_OVERRIDE_GFX_VERSION=11.0.0 rocminfo 2>&1 |
      grep -E 'Name:|Marketing Name:|Vendor Name:|gfx[0-9]' | head -n 80
  else
    echo "rocminfo nicht installiert"
  fi

  section "Python / PyTorch / ACE-Step Imports"
  if [[ -x $PYTHON ]]; then
    as_runtime_account "$PYTHON" --version 2>&1
    (cd / && as_runtime_account env HSA_ENABLE_DXG_DETECTION=1 HSA_OVERRIDE_GFX_VERSION=11.0.0 \
      "$PYTHON" -c "$GPU_CHECK" 2>&1)
    if [[ -d $ENGINE ]]; then
      (cd -- "$ENGINE" && as_runtime_account env HSA_ENABLE_DXG_DETECTION=1 HSA_OVERRIDE_GFX_VERSION=11.0.0 \
        "$PYTHON" -c "$ENGINE_IMPORTS" 2>&1)
    else
      echo "IMPORT ERROR: ACE-Step-Ordner fehlt: $ENGINE"
    fi
    echo "GPU-Zugriff im ZivurErored-Laufzeitkonto:"
    if id -u "$SERVICE_USER" >/dev/null 2>&1; then
      (cd / && runuser -u "$SERVICE_USER" -- env HSA_ENABLE_DXG_DETECTION=1 HSA_OVERRIDE_GFX_VERSION=11.0.0 \
        "$PYTHON" -c "$GPU_CHECK" 2>&1)
    else
      echo "Das ZivurErored-Laufzeitkonto der bestehenden ROCm-Umgebung fehlt"
    fi
  else
    echo "zivurerored-Python fehlt: $PYTHON"
  fi

  section "ACE-Step Source Integrity"
  local file
  for file in "${ENGINE_FILES[@]}"; do
    if [[ -s $ENGINE/$file ]]; then
      echo "OK     $file ($(stat -c %s -- "$ENGINE/$file") bytes)"
    else
      echo "FEHLT  $file"
    fi
  done

  section "Projektdateien"
  for file in "${PROJECT_FILES[@]}"; do
    if [[ -n $PROJECT_ROOT && -s $PROJECT_ROOT/$file ]]; then
      echo "OK     $file"
    else
      echo "FEHLT  $file"
    fi
  done

  section "Ports / HTTP Health"
  local listeners url
  if command -v ss >/dev/null 2>&1; then
    listeners="$(ss -ltnp 2>&1 | grep -E ':(8787|8001)[[:space:]]')"
    if [[ -n $listeners ]]; then echo "$listeners"; else echo "Keine nuvrastudio-Ports offen"; fi
  else
    echo "FEHLT: ss"
  fi
  for url in http://127.0.0.1:8001/health http://127.0.0.1:8787/api/status; do
    echo "--- $url"
    if command -v curl >/dev/null 2>&1; then
      curl -sS --max-time 4 -- "$url" 2>&1 | head -c 1200
      echo
    else
      echo "FEHLT: curl"
    fi
  done

  section "Letzte Logauszuege"
  if [[ -d $LOG_DIR ]]; then
    local found=0
    for file in "$LOG_DIR"/*.log; do
      [[ -e $file || -L $file ]] || continue
      found=1
      echo "--- $file ---"
      log_tail "$file"
    done
    ((found)) || echo "Keine Logdateien in $LOG_DIR"
  else
    echo "Noch kein WSL-Logordner vorhanden: $LOG_DIR"
  fi
}

if [[ -n $DIAG_OUTPUT ]]; then
  diagnose 2>&1 | tee -- "$DIAG_OUTPUT"
else
  diagnose
fi
exit 0
