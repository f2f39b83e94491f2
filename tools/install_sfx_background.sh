#!/usr/bin/env bash
# Starts missing installations of the optional audio components (KI-Vocal-FX / Demucs and MOSS
# SoundEffect) in the background, so that a slow or failing installation never delays or breaks
# the music studio's start. The Windows start script runs it as root at every service start:
#
#   install_sfx_background.sh <MOSS installer path> [<base interpreter>]
#
# Per component: an installed one is only confirmed as ready; a lock whose worker still runs is
# left alone; a lock whose worker is gone is removed (the installation was interrupted); otherwise
# a new lock is taken with one mkdir and the component's worker is started in a session of its
# own (the stop script ends exactly that session through the lock's pid files).
#
# Downloaded code (the MOSS checkout, pip packages) never runs as root: started as root, this
# script does every file operation in the service user's home as that user and starts the workers
# as that user. The workers' command lines stay "bash <worker> <arguments>", which the stop script
# matches.
#
# Exit status: 0, also when a component could not be started (that is in its status document and
# log); 1 the MOSS installer path is missing or, as root, the service user does not exist.
set -euo pipefail

: "${1:?Pfad zu install_sfx.sh fehlt}"
MOSS_INSTALLER="$1"
BASE_PYTHON="${2:-/home/velmarant/.venvs/velmarant/bin/python}"

SERVICE_USER="velmarant"
H="${ZIVURERORED_SFX_HOME:-/home/velmarant}"
TOOLS_DIR="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)"
STATUS_WRITER="$TOOLS_DIR/write_install_status"
VOCAL_INSTALLER="$TOOLS_DIR/install_vocal_fx.sh"
MOSS_WORKER="$TOOLS_DIR/install_sfx_worker.sh"
VOCAL_WORKER="$TOOLS_DIR/install_vocal_fx_worker.sh"

MOSS_ENV="$H/.venvs/zivurerored-sfx"
VOCAL_ENV="$H/.venvs/zivurerored-vocalfx"
if [[ -n ${ZIVURERORED_MOSS_INSTALL_LOG:-} ]]; then
  MOSS_LOG="$ZIVURERORED_MOSS_INSTALL_LOG"
elif [[ -n ${ZIVURERORED_LOG_DIR:-} ]]; then
  MOSS_LOG="$ZIVURERORED_LOG_DIR/moss-install.log"
else
  MOSS_LOG="$H/Velmarant-Studio/logs/moss-install.log"
fi
if [[ -n ${ZIVURERORED_VOCAL_INSTALL_LOG:-} ]]; then
  VOCAL_LOG="$ZIVURERORED_VOCAL_INSTALL_LOG"
elif [[ -n ${ZIVURERORED_LOG_DIR:-} ]]; then
  VOCAL_LOG="$ZIVURERORED_LOG_DIR/vocal-fx-install.log"
else
  VOCAL_LOG="$H/Velmarant-Studio/logs/vocal-fx-install.log"
fi

umask 022

# As root, commands that touch the service user's files run as that user: a link the user planted
# in their home then reaches only what the user may change anyway.
AS_ROOT=0
if [[ $EUID -eq 0 ]]; then
  AS_ROOT=1
  if ! id -u "$SERVICE_USER" >/dev/null 2>&1; then
    echo "[FEHLER] Dienstbenutzer $SERVICE_USER fehlt; optionale Audio-Komponenten werden nicht als root eingerichtet." >&2
    exit 1
  fi
fi

as_owner() {
  if ((AS_ROOT)); then
    runuser -u "$SERVICE_USER" -- "$@"
  else
    "$@"
  fi
}

# Status writes never stop anything here.
write_status() {
  as_owner python3 "$STATUS_WRITER" "$@" >/dev/null 2>&1 || true
}

# True while the process exists and has not ended (a zombie counts as ended).
process_running() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  [[ ${stat%% *} != "Z" && ${stat%% *} != "X" ]]
}

# The lock's worker runs: pid, else launcher.pid, holds digits, the process exists and its
# command line contains the worker script's path.
worker_is_alive() {
  local lock_dir="$1" worker="$2" file pid cmdline
  for file in "$lock_dir/pid" "$lock_dir/launcher.pid"; do
    pid="$(head -c 32 -- "$file" 2>/dev/null | tr -d '[:space:]')" || continue
    [[ $pid =~ ^[0-9]+$ ]] || continue
    process_running "$pid" || continue
    cmdline="$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" || true)"
    [[ $cmdline == *"$worker"* ]] && return 0
  done
  return 1
}

prepare_folders() {
  if ((AS_ROOT)); then
    # Folders an older release created as root go to the service user, without following links.
    local folder owner uid
    uid="$(id -u "$SERVICE_USER")"
    for folder in "$H/.venvs" "$MOSS_ENV" "$VOCAL_ENV"; do
      [[ -d $folder && ! -L $folder ]] || continue
      owner="$(stat -c %u -- "$folder" 2>/dev/null || true)"
      [[ $owner == "$uid" ]] || chown -hR "$SERVICE_USER:" -- "$folder" 2>/dev/null || true
    done
  fi
  as_owner mkdir -p -- "$H/.venvs" "$MOSS_ENV" "$VOCAL_ENV" \
    "$(dirname -- "$MOSS_LOG")" "$(dirname -- "$VOCAL_LOG")" 2>/dev/null || true
  local log
  for log in "$MOSS_LOG" "$VOCAL_LOG"; do
    as_owner touch -- "$log" 2>/dev/null || true
    as_owner chmod 0644 -- "$log" 2>/dev/null || true
  done
}

# start_worker <name> <lock dir> <status file> <ready marker> <component interpreter> <worker>
#              <installer> <log file>
start_worker() {
  local name="$1" lock_dir="$2" status_file="$3" ready_marker="$4" component_python="$5"
  local worker="$6" installer="$7" log_file="$8"

  # Documents of older releases were 0600; the studio server must be able to read them.
  if [[ -f $status_file && ! -L $status_file ]]; then
    as_owner chmod 0644 -- "$status_file" 2>/dev/null || true
  fi

  if [[ -f $ready_marker && -x $component_python ]]; then
    write_status "$status_file" ready ready "$name ist eingerichtet und einsatzbereit."
    echo "$name ist bereits bereit."
    return 0
  fi

  if [[ -d $lock_dir ]]; then
    if worker_is_alive "$lock_dir" "$worker"; then
      echo "$name wird bereits eingerichtet (PID $(cat "$lock_dir/pid" 2>/dev/null || cat "$lock_dir/launcher.pid" 2>/dev/null))."
      return 0
    fi
    # A stale lock never blocks a new installation.
    as_owner rm -rf -- "$lock_dir" 2>/dev/null || true
    write_status "$status_file" failed interrupted \
      "Der vorherige Installationsprozess wurde unerwartet beendet. Die Einrichtung wird erneut gestartet." \
      "Veraltete Installationssperre entfernt."
  fi

  if ! as_owner mkdir -- "$lock_dir" 2>/dev/null; then
    echo "$name konnte keine Installationssperre anlegen." >&2
    write_status "$status_file" failed lock "Installationssperre konnte nicht angelegt werden." \
      "mkdir fehlgeschlagen: $lock_dir"
    return 1
  fi

  write_status "$status_file" installing starting "$name wird im Hintergrund gestartet."

  local pid
  if ((AS_ROOT)); then
    # runuser stays as the waiting parent, so the inner setsid makes the worker itself lead a
    # session and process group, which the stop script then ends as a whole. The worker appends
    # its own output to the log as the service user: root never opens a file in that user's home.
    setsid runuser -u "$SERVICE_USER" -- setsid bash "$worker" "$lock_dir" "$status_file" "$installer" \
      "$BASE_PYTHON" "$log_file" "$STATUS_WRITER" </dev/null >/dev/null 2>&1 &
  else
    # shellcheck disable=SC2094 # the worker gets the log's name; it does not read the file
    setsid bash "$worker" "$lock_dir" "$status_file" "$installer" \
      "$BASE_PYTHON" "$log_file" "$STATUS_WRITER" </dev/null >>"$log_file" 2>&1 &
  fi
  pid=$!

  local _
  for _ in $(seq 30); do
    if worker_is_alive "$lock_dir" "$worker"; then
      echo "$name-Installation gestartet (Start-PID $pid)."
      return 0
    fi
    if [[ -f $ready_marker && -x $component_python ]]; then
      echo "$name-Installation wurde bereits abgeschlossen."
      return 0
    fi
    process_running "$pid" || break
    sleep 0.1
  done

  as_owner rm -rf -- "$lock_dir" 2>/dev/null || true
  write_status "$status_file" failed worker_start "$name konnte nicht gestartet werden." \
    "Worker-Prozess wurde vor dem Start beendet. Details: $log_file"
  echo "$name-Worker konnte nicht gestartet werden. Details: $log_file" >&2
  return 1
}

prepare_folders

start_worker "KI-Vocal-FX / Demucs" "$VOCAL_ENV/.zivurerored-vocal-fx-installing" \
  "$VOCAL_ENV/.zivurerored-vocal-fx-status.json" "$VOCAL_ENV/.zivurerored-vocal-fx-ready-v6" \
  "$VOCAL_ENV/bin/python" "$VOCAL_WORKER" "$VOCAL_INSTALLER" "$VOCAL_LOG" || true
start_worker "MOSS SoundEffect" "$MOSS_ENV/.zivurerored-moss-installing" \
  "$MOSS_ENV/.zivurerored-moss-status.json" "$MOSS_ENV/.zivurerored-ready-v3" \
  "$MOSS_ENV/bin/python" "$MOSS_WORKER" "$MOSS_INSTALLER" "$MOSS_LOG" || true

echo "Die Musikstudio-Startsequenz wird durch optionale Audio-Komponenten nicht blockiert."
exit 0
