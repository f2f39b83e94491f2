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

# The start time of a process in clock ticks since boot (field 22 of its stat line), which
# together with the pid identifies it.
start_ticks() {
  local stat fields
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  stat="${stat##*) }"
  read -ra fields <<<"$stat"
  printf '%s' "${fields[19]}"
}

# Digits of a small pid file, or nothing.
pid_in() {
  local pid
  pid="$(head -c 32 -- "$1" 2>/dev/null | tr -d '[:space:]')" || return 1
  [[ $pid =~ ^[0-9]+$ ]] && printf '%s' "$pid"
}

# The lock's worker runs: pid, else launcher.pid, holds digits, the process exists and its
# command line names the worker script (the studio server's updates run a staged copy of it).
worker_is_alive() {
  local lock_dir="$1" worker="$2" file pid cmdline
  for file in "$lock_dir/pid" "$lock_dir/launcher.pid"; do
    pid="$(pid_in "$file")" || continue
    process_running "$pid" || continue
    cmdline="$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" || true)"
    [[ $cmdline == *"/${worker##*/} "* ]] && return 0
  done
  return 1
}

# No worker has taken the lock yet (it has no pid file) and the process that created it (this
# script or the studio server) still runs: the lock is being set up and is not stale.
starter_is_alive() {
  local lock_dir="$1" pid
  [[ ! -e $lock_dir/pid ]] || return 1
  pid="$(pid_in "$lock_dir/starter.pid")" || return 1
  process_running "$pid" && [[ "$(start_ticks "$pid")" == "$(pid_in "$lock_dir/starter.pid.start")" ]]
}

# Every start of an installation (this script, the studio server's update) looks at the lock,
# replaces a stale one and takes it while holding an exclusive flock on the component's
# environment folder, which the kernel releases when its holder ends. "/." opens only a folder.
take_guard() {
  { exec {GUARD_FD}<"$1/."; } 2>/dev/null || return 1
  flock -x -w 60 "$GUARD_FD"
}

release_guard() {
  exec {GUARD_FD}<&-
}

# Creates the lock with the starter record already inside: the folder is filled under another
# name and renamed into place, which fails when a lock exists.
create_lock() {
  local lock_dir="$1" draft
  draft="$(as_owner mktemp -d -- "$lock_dir.XXXXXX" 2>/dev/null)" || return 1
  as_owner chmod 0755 -- "$draft" 2>/dev/null || true
  printf '%s\n' "$$" | as_owner tee -- "$draft/starter.pid" >/dev/null 2>&1 &&
    start_ticks $$ | as_owner tee -- "$draft/starter.pid.start" >/dev/null 2>&1 &&
    as_owner mv -n -T -- "$draft" "$lock_dir" 2>/dev/null
  [[ ! -e $draft ]] && return 0
  as_owner rm -rf -- "$draft" 2>/dev/null || true
  return 1
}

# Gives up on a worker that has not taken the lock: creating the pid file first means the worker
# can no longer take it (it creates that file only if absent). Fails when the worker was first.
claim_lock() {
  # shellcheck disable=SC2016 # run by its own bash
  as_owner bash -c 'set -o noclobber && printf "%s\n" "$1" >"$2/pid"' claim "$$" "$1" 2>/dev/null
}

# One field of a status document, or nothing.
status_field() {
  as_owner python3 -c 'import json, sys
value = json.load(open(sys.argv[1], encoding="utf-8")).get(sys.argv[2])
print(value if isinstance(value, str) else "")' "$1" "$2" 2>/dev/null || true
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
  local name="$1" lock_dir="$2" status_file="$3"

  # Documents of older releases were 0600; the studio server must be able to read them.
  if [[ -f $status_file && ! -L $status_file ]]; then
    as_owner chmod 0644 -- "$status_file" 2>/dev/null || true
  fi

  if ! take_guard "$(dirname -- "$lock_dir")"; then
    echo "$name: Die Installationssperre ist belegt; die Einrichtung wird beim nächsten Start erneut geprüft." >&2
    return 1
  fi
  local rc=0
  start_worker_guarded "$@" || rc=$?
  release_guard
  return "$rc"
}

start_worker_guarded() {
  local name="$1" lock_dir="$2" status_file="$3" ready_marker="$4" component_python="$5"
  local worker="$6" installer="$7" log_file="$8"

  # A lock whose worker (or starter) still runs is left alone, whatever the document says: that
  # process owns the document. A stale lock never blocks a new installation.
  local stale=0
  if [[ -e $lock_dir || -L $lock_dir ]]; then
    if worker_is_alive "$lock_dir" "$worker" || starter_is_alive "$lock_dir"; then
      echo "$name wird bereits eingerichtet (PID $(pid_in "$lock_dir/pid" || pid_in "$lock_dir/launcher.pid" || pid_in "$lock_dir/starter.pid"))."
      return 0
    fi
    as_owner rm -rf -- "$lock_dir" 2>/dev/null || true
    stale=1
  fi
  # Drafts of a lock that a killed starter left behind (only a guard holder makes them).
  as_owner find "$(dirname -- "$lock_dir")" -maxdepth 1 -type d -name "${lock_dir##*/}.??????" \
    -exec rm -rf -- {} + 2>/dev/null || true

  if [[ -f $ready_marker && -x $component_python ]]; then
    write_status "$status_file" ready ready "$name ist eingerichtet und einsatzbereit."
    echo "$name ist bereits bereit."
    return 0
  fi

  if ((stale)); then
    write_status "$status_file" failed interrupted \
      "Der vorherige Installationsprozess wurde unerwartet beendet. Die Einrichtung wird erneut gestartet." \
      "Veraltete Installationssperre entfernt."
  fi

  if ! create_lock "$lock_dir"; then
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
      "$BASE_PYTHON" "$log_file" "$STATUS_WRITER" </dev/null >/dev/null 2>&1 {GUARD_FD}<&- &
  else
    # shellcheck disable=SC2094 # the worker gets the log's name; it does not read the file
    setsid bash "$worker" "$lock_dir" "$status_file" "$installer" \
      "$BASE_PYTHON" "$log_file" "$STATUS_WRITER" </dev/null >>"$log_file" 2>&1 {GUARD_FD}<&- &
  fi
  pid=$!

  # The worker takes the lock by creating its pid file; from then on it alone writes the document.
  local _ taken=0
  for _ in $(seq 30); do
    [[ -e $lock_dir/pid || ! -e $lock_dir ]] && { taken=1; break; }
    process_running "$pid" || break
    sleep 0.1
  done
  if ((!taken)) && claim_lock "$lock_dir"; then
    kill -TERM "$pid" 2>/dev/null || true
    as_owner rm -rf -- "$lock_dir" 2>/dev/null || true
    write_status "$status_file" failed worker_start "$name konnte nicht gestartet werden." \
      "Worker-Prozess wurde vor dem Start beendet. Details: $log_file"
    echo "$name-Worker konnte nicht gestartet werden. Details: $log_file" >&2
    return 1
  fi

  if worker_is_alive "$lock_dir" "$worker"; then
    echo "$name-Installation gestartet (Start-PID $pid)."
    return 0
  fi
  # The worker has ended or is writing its last document: that document tells how it went.
  for _ in $(seq 30); do
    process_running "$pid" || break
    sleep 0.1
  done
  if process_running "$pid"; then
    echo "$name-Installation gestartet (Start-PID $pid)."
    return 0
  fi
  case "$(status_field "$status_file" state)" in
    ready)
      echo "$name-Installation wurde bereits abgeschlossen."
      return 0
      ;;
    failed | cancelled)
      echo "$name: $(status_field "$status_file" message) Details: $log_file" >&2
      ;;
    *)
      echo "$name: Die Einrichtung wurde vorzeitig beendet. Details: $log_file" >&2
      ;;
  esac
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
