#!/usr/bin/env bash
# Starts the ComfyUI installed by install_comfyui.sh on 127.0.0.1:8188, detached in a session of its
# own, and waits until it answers. A ComfyUI that already runs, the managed one (pid file) or one the
# user started on the port, is left alone. The stop script ends the managed one through the pid file.
#
# Run by the studio server with the project root as working directory. Settings (environment):
#   ZIVURERORED_COMFYUI_DIR    ComfyUI source checkout
#   ZIVURERORED_COMFYUI_VENV   ComfyUI environment
#   ZIVURERORED_COMFYUI_PID    pid file of the started ComfyUI
#   ZIVURERORED_COMFYUI_LOG    log, appended (also ComfyUI's own output)
#
# Exit status: 0 running (started, already running, or another ComfyUI on the port); 20 not
# installed; 21 ComfyUI ended while starting; 22 not reachable within 50 s (it keeps running).
set -uo pipefail

SERVICE_HOME="/home/velmarant"
COMFYUI_DIR="${ZIVURERORED_COMFYUI_DIR:-$SERVICE_HOME/ComfyUI}"
VENV_DIR="${ZIVURERORED_COMFYUI_VENV:-$SERVICE_HOME/.venvs/zivurerored-comfyui}"
PID_FILE="${ZIVURERORED_COMFYUI_PID:-$SERVICE_HOME/Velmarant-Studio/data/comfyui.pid}"
LOG_FILE="${ZIVURERORED_COMFYUI_LOG:-$SERVICE_HOME/Velmarant-Studio/logs/comfyui.log}"
MAIN_PY="$COMFYUI_DIR/main.py"
VENV_PYTHON="$VENV_DIR/bin/python"
STATS_URL="http://127.0.0.1:8188/system_stats"
CHECKS=50

mkdir -p -- "$(dirname -- "$PID_FILE")" "$(dirname -- "$LOG_FILE")"

if [[ ! -f $MAIN_PY || ! -x $VENV_PYTHON ]]; then
  echo "ComfyUI ist nicht vollständig installiert." >&2
  exit 20
fi

# True when /system_stats answers with data within 1.2 s. The environment's own interpreter asks,
# so that nothing beyond the installation is needed.
answering() {
  "$VENV_PYTHON" -c '
import sys, urllib.request
try:
    with urllib.request.urlopen(sys.argv[1], timeout=1.2) as answer:
        sys.exit(0 if answer.read(1) else 1)
except Exception:
    sys.exit(1)
' "$STATS_URL" >/dev/null 2>&1
}

# True while `pid` exists and has not ended (a child that ended stays a zombie until reaped).
running() {
  local stat
  stat="$(cat -- "/proc/$1/stat" 2>/dev/null)" || return 1
  [[ -n $stat && ${stat##*) } != Z* ]]
}

log_tail() {
  tail -n 40 -- "$LOG_FILE" >&2 2>/dev/null || true
}

if [[ -f $PID_FILE ]]; then
  OLD_PID="$(head -c 32 -- "$PID_FILE" 2>/dev/null | tr -cd '0-9')"
  if [[ -n $OLD_PID ]] && kill -0 "$OLD_PID" 2>/dev/null &&
    tr '\0' ' ' <"/proc/$OLD_PID/cmdline" 2>/dev/null | grep -qF -- "$MAIN_PY"; then
    echo "ComfyUI läuft bereits (PID $OLD_PID)."
    exit 0
  fi
  rm -f -- "$PID_FILE"
fi

if answering; then
  echo "Port 8188 wird bereits von einem erreichbaren ComfyUI-Dienst verwendet; vorhandener Dienst bleibt unangetastet."
  exit 0
fi

HSA_ENABLE_DXG_DETECTION=1 HSA_OVERRIDE_GFX_VERSION=11.0.0 \
  setsid nohup "$VENV_PYTHON" "$MAIN_PY" --listen 127.0.0.1 --port 8188 </dev/null >>"$LOG_FILE" 2>&1 &
PID=$!
printf '%s\n' "$PID" >"$PID_FILE"

for ((check = 1; check <= CHECKS; check++)); do
  if answering; then
    echo "ComfyUI ist erreichbar (PID $PID)."
    exit 0
  fi
  if ! running "$PID"; then
    echo "ComfyUI-Prozess wurde während des Starts beendet." >&2
    log_tail
    exit 21
  fi
  sleep 1
done
echo "ComfyUI wurde gestartet, aber /system_stats antwortet noch nicht. Protokoll prüfen." >&2
log_tail
exit 22
