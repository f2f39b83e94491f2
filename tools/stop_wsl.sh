#!/usr/bin/env bash
# Stops exactly the processes of this ZivurErored installation inside the distribution: the service
# supervisor, the studio server (port 8787), the ACE-Step API (port 8001), the background installers
# of the optional audio components and the managed ComfyUI. Every target is verified by its command
# line and, where it applies, its working directory and real user before it is signalled; owning a
# port is never enough. Afterwards both ports must be proven free, else the exit status is 5 and the
# callers refuse to start a second instance.
#
#   stop_wsl.sh <project root> [--force]
#
# Runs as root (from the Windows launcher) or as the service user (from the supervisor, with
# --force, to clear a stale session before a start).
#
# Exit status: 0 stopped and both ports free; 1 project root missing; 5 a process or port could not
# be stopped or proven free; 64 project root not absolute or not a directory.
set -euo pipefail

: "${1:?ZivurErored-Projektpfad fehlt}"
ROOT="$1"
MODE="${2:-}"
HARD=0
[[ $MODE == "--force" ]] && HARD=1

if [[ $ROOT != /* || ! -d $ROOT ]]; then
  echo "Ungueltiger ZivurErored-Pfad: $ROOT" >&2
  exit 64
fi
ROOT_CANON="$(readlink -f -- "$ROOT")"

SERVICE_USER="velmarant"
SERVICE_HOME="/home/velmarant"
ENGINE_DIR="${ZIVURERORED_ENGINE_DIR:-$SERVICE_HOME/engine/ACE-Step-1.5}"
RUNTIME_DIR="$ROOT/.runtime"
LOG_DIR="$SERVICE_HOME/Velmarant-Studio/logs"
LOG_FILE="$LOG_DIR/launcher-console.log"
MOSS_LOCK="$SERVICE_HOME/.venvs/zivurerored-sfx/.zivurerored-moss-installing"
VOCAL_FX_LOCK="$SERVICE_HOME/.venvs/zivurerored-vocalfx/.zivurerored-vocal-fx-installing"
COMFYUI_PID_FILE="$SERVICE_HOME/Velmarant-Studio/data/comfyui.pid"
COMFYUI_MAIN="$SERVICE_HOME/ComfyUI/main.py"
APP_PORT=8787
API_PORT=8001

# The studio server's signature: the name of its HTTP-server program, one blank, the application
# argument. The server's command line (server/cli/command_line.h) and the supervisor use the same
# text; a test keeps the three in agreement.
WEB_SERVER_SIGNATURE='app/main app.main:app'

# Pause between two probes of every wait. Tests shorten it; the limits below are counts of probes.
POLL_SECONDS="${ZIVURERORED_STOP_POLL_SECONDS:-0.2}"
[[ $POLL_SECONDS =~ ^[0-9]*\.?[0-9]+$ ]] || POLL_SECONDS=0.2

# --- logging ----------------------------------------------------------------------------------
# The log lies in the service user's home. As root, this script never opens it itself: the service
# user could have replaced the file or a folder above it by a link to any file of the system.
# The append runs with the service user's ids instead (so it can only reach what that user may
# write anyway), and a missing log is thereby created owned by that user, who keeps appending to
# it from the supervisor. Without a way to drop privileges, or when the path is no regular file,
# lines go to standard output only.
SERVICE_UID="$(id -u "$SERVICE_USER" 2>/dev/null || true)"
SERVICE_GID="$(id -g "$SERVICE_USER" 2>/dev/null || true)"

as_service_user() {
  setpriv --reuid="$SERVICE_UID" --regid="$SERVICE_GID" --clear-groups -- "$@"
}

LOG_MODE="stdout"
if [[ $EUID -ne 0 ]]; then
  mkdir -p -- "$LOG_DIR" 2>/dev/null || true
  LOG_MODE="direct"
elif [[ -n $SERVICE_UID && -n $SERVICE_GID ]] && command -v setpriv >/dev/null 2>&1; then
  if [[ -L $LOG_FILE || (-e $LOG_FILE && ! -f $LOG_FILE) ]]; then
    echo "[$(date -Is)] WARNUNG: $LOG_FILE ist keine regulaere Datei; protokolliere nur auf die Standardausgabe."
  else
    LOG_MODE="as-service-user"
    as_service_user mkdir -p -- "$LOG_DIR" >/dev/null 2>&1 || true
  fi
fi

# Values from the outside (paths, command lines, listener lines) must not start new log lines or
# carry terminal controls, so every control character becomes a blank.
log() {
  local text="$*"
  local line
  line="[$(date -Is)] ${text//[[:cntrl:]]/ }"
  printf '%s\n' "$line"
  case $LOG_MODE in
    direct) printf '%s\n' "$line" >>"$LOG_FILE" 2>/dev/null || true ;;
    as-service-user)
      # shellcheck disable=SC2016 # $1 belongs to the inner shell.
      printf '%s\n' "$line" |
        as_service_user /bin/sh -c 'exec cat >>"$1"' sh "$LOG_FILE" 2>/dev/null || true
      ;;
  esac
}

# --- processes -------------------------------------------------------------------------------

have() { command -v "$1" >/dev/null 2>&1; }

pause() { sleep "$POLL_SECONDS"; }

# Prints the pid when the text is a usable process id: digits only and greater than 1.
valid_pid() {
  [[ $1 =~ ^[0-9]{1,9}$ ]] || return 1
  local pid=$((10#$1))
  ((pid > 1)) || return 1
  printf '%s' "$pid"
}

# The fields of /proc/<pid>/stat after the command name (which may itself hold blanks and ")").
stat_fields() {
  local stat
  stat="$(cat "/proc/$1/stat" 2>/dev/null)" || return 1
  printf '%s' "${stat##*) }"
}

process_alive() {
  kill -0 "$1" 2>/dev/null || return 1
  local fields state
  fields="$(stat_fields "$1")" || return 1
  state="${fields%% *}"
  [[ $state != "Z" && $state != "X" ]]
}

# The error redirection comes first, so that a process that has just ended leaves no message.
process_cmdline() { tr '\0' ' ' 2>/dev/null <"/proc/$1/cmdline" || true; }

process_cwd() { readlink -f -- "/proc/$1/cwd" 2>/dev/null || true; }

process_uid() { awk '/^Uid:/ { print $2; exit }' "/proc/$1/status" 2>/dev/null || true; }

process_group() { ps -o pgid= -p "$1" 2>/dev/null | tr -d ' ' || true; }

parent_of() {
  local fields
  fields="$(stat_fields "$1")" || return 1
  read -r _ ppid _ <<<"$fields"
  printf '%s' "$ppid"
}

# This script and every process above it. A stale pid file may name the caller itself (a process
# id reused after a restart of the distribution); signalling it would end the stop half-way.
SELF_AND_ANCESTORS=" "
walk=$$
while [[ $walk =~ ^[0-9]+$ ]] && ((walk > 1)); do
  SELF_AND_ANCESTORS+="$walk "
  walk="$(parent_of "$walk")" || break
done
OWN_PGID="$(process_group $$)"

is_self_or_ancestor() { [[ $SELF_AND_ANCESTORS == *" $1 "* ]]; }

# True when the command line contains one of the expected texts (one per line).
cmdline_matches() {
  local cmdline="$1" expected="$2" candidate
  [[ -n $cmdline ]] || return 1
  while IFS= read -r candidate; do
    [[ -n $candidate && $cmdline == *"$candidate"* ]] && return 0
  done <<<"$expected"
  return 1
}

# Sends a signal to the group when the process leads it, else to the process alone. Errors are
# ignored: only the observed end of the process counts.
send_signal() {
  local signal="$1" pid="$2" group="$3"
  if [[ $group == 1 ]]; then
    kill -s "$signal" -- "-$pid" 2>/dev/null || true
  else
    kill -s "$signal" "$pid" 2>/dev/null || true
  fi
}

wait_for_end() {
  local pid="$1"
  for _ in $(seq 30); do
    process_alive "$pid" || return 0
    pause
  done
  ! process_alive "$pid"
}

# stop_verified_group <pid> <expected command-line texts> <label> [<working directory>] [<user>]
# Status 0: stopped or already gone; 1: verified but still alive; 2: alive but not verified (left
# running).
stop_verified_group() {
  local pid="$1" expected="$2" label="$3" expected_cwd="${4:-}" expected_user="${5:-}"
  process_alive "$pid" || return 0
  if is_self_or_ancestor "$pid"; then
    log "Ueberspringe $label: PID $pid ist dieses Stoppskript oder einer seiner Aufrufer."
    return 0
  fi
  # A process that ended while it was being checked counts as stopped.
  if ! cmdline_matches "$(process_cmdline "$pid")" "$expected"; then
    process_alive "$pid" || return 0
    log "Ueberspringe $label: PID $pid passt nicht zum erwarteten ZivurErored-Prozess."
    return 2
  fi
  if [[ -n $expected_cwd ]]; then
    local actual_cwd expected_canon
    actual_cwd="$(process_cwd "$pid")"
    expected_canon="$(readlink -f -- "$expected_cwd" 2>/dev/null || printf '%s' "$expected_cwd")"
    if [[ -z $actual_cwd || $actual_cwd != "$expected_canon" ]]; then
      process_alive "$pid" || return 0
      log "Ueberspringe $label: PID $pid hat ein unerwartetes Arbeitsverzeichnis ('$actual_cwd')."
      return 2
    fi
  fi
  if [[ -n $expected_user ]]; then
    local actual_user expected_uid
    actual_user="$(process_uid "$pid")"
    expected_uid="$(id -u "$expected_user" 2>/dev/null || true)"
    if [[ -z $expected_uid || $actual_user != "$expected_uid" ]]; then
      process_alive "$pid" || return 0
      log "Ueberspringe $label: PID $pid gehoert UID '$actual_user' statt '$expected_user' (UID ${expected_uid:-unbekannt})."
      return 2
    fi
  fi

  # A group signal only for a process that leads its own group, and never for the group this
  # script runs in.
  local pgid group=0
  pgid="$(process_group "$pid")"
  if [[ $pgid == "$pid" && $pgid != "$OWN_PGID" ]]; then
    group=1
  fi

  if ((HARD)); then
    log "Gezielter Force-Stop: sende SIGKILL an den verifizierten Prozess $label (PID $pid; PGID $pgid)."
    send_signal KILL "$pid" "$group"
  else
    if ((group)); then
      log "Sende SIGTERM an die isolierte Prozessgruppe $label (PGID $pgid)."
    else
      log "Sende SIGTERM nur an den verifizierten Prozess $label (PID $pid; PGID $pgid)."
    fi
    send_signal TERM "$pid" "$group"
    wait_for_end "$pid" && return 0
    log "$label reagiert nicht auf SIGTERM; sende SIGKILL nur an den zuvor verifizierten Prozess/dessen isolierte Gruppe."
    send_signal KILL "$pid" "$group"
  fi
  if ! wait_for_end "$pid"; then
    log "FEHLER: $label (PID $pid) ist nach SIGKILL noch aktiv."
    return 1
  fi
  return 0
}

# --- ports -----------------------------------------------------------------------------------

listener_pids_for_port() {
  local port="$1" out=""
  if have ss; then
    out="$(ss -H -ltnp "sport = :$port" 2>/dev/null | grep -o 'pid=[0-9]*' | cut -d= -f2 | sort -u || true)"
  fi
  if [[ -z $out ]] && have fuser; then
    out="$(fuser -n tcp "$port" 2>/dev/null | tr -s ' \t' '\n' | grep -E '^[0-9]+$' | sort -u || true)"
  fi
  printf '%s' "$out"
}

# 0: a listener is present; 1: the port is free; 2: undecided (no tool gave an authoritative answer).
port_has_listener() {
  local port="$1" out rc
  if have ss; then
    if out="$(ss -H -ltn "sport = :$port" 2>/dev/null)"; then
      [[ -n $out ]] && return 0
      return 1
    fi
    log "WARNUNG: ss konnte Port $port nicht prüfen; verwende fuser als Fallback."
  fi
  if have fuser; then
    rc=0
    fuser -n tcp "$port" >/dev/null 2>&1 || rc=$?
    case $rc in
      0) return 0 ;;
      1) return 1 ;;
    esac
  fi
  return 2
}

wait_for_port_closed() {
  local port="$1" rc
  for _ in $(seq 60); do
    rc=0
    port_has_listener "$port" || rc=$?
    case $rc in
      1) return 0 ;;
      2)
        log "FEHLER: Port $port kann nicht verlaesslich geprueft werden (ss/fuser fehlt oder lieferte einen Fehler)."
        return 1
        ;;
    esac
    pause
  done
  return 1
}

stop_verified_listener_for_port() {
  local port="$1" pid failed=0
  local expected label cwd
  if [[ $port == "$APP_PORT" ]]; then
    expected="$WEB_SERVER_SIGNATURE" label="ZivurErored-Webserver (Port $port)" cwd="$ROOT_CANON"
  else
    expected="acestep/api_server.py" label="ACE-Step-API (Port $port)" cwd="$ENGINE_DIR"
  fi
  for pid in $(listener_pids_for_port "$port"); do
    if ! stop_verified_group "$pid" "$expected" "$label" "$cwd" "$SERVICE_USER"; then
      log "FEHLER: Listener PID $pid auf Port $port konnte nicht sicher beendet werden."
      failed=1
    fi
  done
  return "$failed"
}

# Prints the pid a pid file holds when it is a valid one: one number, with nothing around it but
# white space ("12 34" is no pid, not 1234).
read_pid_file() {
  local file="$1" content
  [[ -f $file ]] || return 1
  content="$(head -c 64 -- "$file" 2>/dev/null)" || return 1
  [[ $content =~ ^[[:space:]]*([0-9]+)[[:space:]]*$ ]] || return 1
  valid_pid "${BASH_REMATCH[1]}"
}

# --- main sequence ---------------------------------------------------------------------------

FAILED=0
# Command-line texts of the supervisor, for the root as given and in its canonical form.
SUPERVISOR_EXPECTED="${ROOT%/}/tools/launcher"$'\n'"$ROOT_CANON/tools/launcher"

if [[ ! -d $RUNTIME_DIR ]]; then
  # As root the folder goes to the service user, who writes the pid files into it.
  if [[ $LOG_MODE == "as-service-user" ]]; then
    as_service_user mkdir -p -- "$RUNTIME_DIR" 2>/dev/null || true
  else
    mkdir -p -- "$RUNTIME_DIR" 2>/dev/null || true
  fi
fi

SUPERVISOR_PID="$(read_pid_file "$RUNTIME_DIR/launcher.pid" || true)"
WEB_PID="$(read_pid_file "$RUNTIME_DIR/zivurerored-web.pid" || true)"
API_PID="$(read_pid_file "$RUNTIME_DIR/acestep-api.pid" || true)"

if [[ -n $SUPERVISOR_PID ]] && process_alive "$SUPERVISOR_PID" && ! is_self_or_ancestor "$SUPERVISOR_PID" &&
  cmdline_matches "$(process_cmdline "$SUPERVISOR_PID")" "$SUPERVISOR_EXPECTED" &&
  [[ "$(process_cwd "$SUPERVISOR_PID")" == "$ROOT_CANON" ]]; then
  if ((HARD)); then
    stop_verified_group "$SUPERVISOR_PID" "$SUPERVISOR_EXPECTED" "ZivurErored-Supervisor" "$ROOT_CANON" "$SERVICE_USER" ||
      FAILED=1
  else
    log "Fordere ordentliche Beendigung des ZivurErored-Supervisors (PID $SUPERVISOR_PID) an."
    kill -s TERM "$SUPERVISOR_PID" 2>/dev/null || true
    supervisor_ended=0
    for _ in $(seq 40); do
      if ! process_alive "$SUPERVISOR_PID"; then
        supervisor_ended=1
        break
      fi
      pause
    done
    if ((!supervisor_ended)); then
      log "Supervisor blieb aktiv; beende nur den verifizierten Supervisor."
      stop_verified_group "$SUPERVISOR_PID" "$SUPERVISOR_EXPECTED" "ZivurErored-Supervisor" "$ROOT_CANON" "$SERVICE_USER" ||
        FAILED=1
    fi
  fi
elif [[ -n $SUPERVISOR_PID ]]; then
  log "Supervisor-PID-Datei ist veraltet oder gehoert nicht zu ZivurErored; Listener werden unabhaengig und anhand ihrer Identitaet geprueft."
fi

# A service pid file is only a hint. When its id now belongs to a process that fails the identity
# check (the id was reused after a crash), the file is stale: it is removed, and whether the stop
# succeeded is judged by the ports and the processes verified through them. Kept, it would fail
# every stop for as long as that unrelated process lives.
stop_pid_file_service() {
  local file="$1" pid="$2" expected="$3" label="$4" cwd="$5" rc=0
  stop_verified_group "$pid" "$expected" "$label" "$cwd" "$SERVICE_USER" || rc=$?
  case $rc in
    0) ;;
    2)
      log "PID-Datei $file ist veraltet: PID $pid ist kein verifizierter ZivurErored-Prozess. Entferne die Datei; Ports und verifizierte Prozesse entscheiden ueber den Stopp."
      rm -f -- "$file" 2>/dev/null || true
      ;;
    *) FAILED=1 ;;
  esac
}

if [[ -n $WEB_PID ]]; then
  stop_pid_file_service "$RUNTIME_DIR/zivurerored-web.pid" "$WEB_PID" "$WEB_SERVER_SIGNATURE" \
    "ZivurErored-Webserver (PID-Datei)" "$ROOT_CANON"
fi
if [[ -n $API_PID ]]; then
  stop_pid_file_service "$RUNTIME_DIR/acestep-api.pid" "$API_PID" "acestep/api_server.py" \
    "ACE-Step-API (PID-Datei)" "$ENGINE_DIR"
fi

stop_verified_listener_for_port "$APP_PORT" || FAILED=1
stop_verified_listener_for_port "$API_PORT" || FAILED=1

# Installers and ComfyUI are found only through files the service user can write, so they are
# ended only when they also run as the service user.
for installer in "MOSS-Installer|$MOSS_LOCK|${ROOT%/}/tools/install_sfx_worker.sh" \
  "Vocal-FX-Installer|$VOCAL_FX_LOCK|${ROOT%/}/tools/install_vocal_fx_worker.sh"; do
  IFS='|' read -r label lock worker <<<"$installer"
  # The first readable valid number counts; a dead id there means the worker has already ended.
  worker_pid="$(read_pid_file "$lock/pid" || read_pid_file "$lock/launcher.pid" || true)"
  if [[ -n $worker_pid ]]; then
    stop_verified_group "$worker_pid" "$worker"$'\n'"$ROOT_CANON/tools/${worker##*/}" "$label" "" "$SERVICE_USER" ||
      FAILED=1
  fi
done

COMFYUI_PID="$(read_pid_file "$COMFYUI_PID_FILE" || true)"
if [[ -n $COMFYUI_PID ]]; then
  if stop_verified_group "$COMFYUI_PID" "$COMFYUI_MAIN" "ZivurErored-ComfyUI" "" "$SERVICE_USER"; then
    rm -f -- "$COMFYUI_PID_FILE" 2>/dev/null || true
  else
    FAILED=1
  fi
fi

for port in "$APP_PORT" "$API_PORT"; do
  if wait_for_port_closed "$port"; then
    log "Port $port hat keinen aktiven Listener mehr."
  else
    remaining=""
    if have ss; then
      remaining="$(ss -H -ltnp "sport = :$port" 2>/dev/null | head -n 1 | tr -s ' \t' ' ' || true)"
    fi
    log "FEHLER: Port $port ist nach dem Stopp weiterhin belegt. Listener: ${remaining:-nicht ermittelbar}. Fremde/unverifizierte Prozesse wurden nicht beendet."
    FAILED=1
  fi
done

for name in launcher.pid zivurerored-web.pid acestep-api.pid; do
  file="$RUNTIME_DIR/$name"
  [[ -e $file || -L $file ]] || continue
  pid="$(read_pid_file "$file" || true)"
  if [[ -z $pid ]] || ! process_alive "$pid"; then
    rm -f -- "$file" 2>/dev/null || true
  fi
done

if ((FAILED)); then
  log "ZivurErored-Dienste konnten nicht vollstaendig beendet werden. Neustart wird blockiert, bis die belegten Ports frei sind."
  exit 5
fi
log "ZivurErored-Webserver, ACE-Step-API und verwaltete Nebenprozesse wurden beendet. Die WSL-Distribution und fremde Prozesse bleiben unangetastet."
exit 0
