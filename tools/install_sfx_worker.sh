#!/usr/bin/env bash
# Runs the MOSS SoundEffect installer while holding the component's install lock and publishes the
# terminal status. Started in a session of its own by install_sfx_background.sh and by the studio
# server's component update (the same arguments):
#
#   install_sfx_worker.sh <lock dir> <status file> <installer> <base interpreter> <log file> <status writer>
#
# The lock directory must exist (the caller creates it); this worker writes its pid into it and
# removes it at the end. SIGTERM or SIGINT (the stop script) stop the installer as well and are
# recorded as cancelled. Self-contained: the component update runs a staged copy of it.
#
# Exit status: the installer's status; 130 or 143 after a signal; 1 for a missing argument or lock.
# The helpers below run from the EXIT trap, which shellcheck does not follow.
# shellcheck disable=SC2317
set -uo pipefail

: "${1:?Lock-Verzeichnis fehlt}"
: "${2:?Statusdatei fehlt}"
: "${3:?MOSS-Installer fehlt}"
: "${4:?Basis-Python fehlt}"
: "${5:?Logdatei fehlt}"
: "${6:?Status-Writer fehlt}"
LOCK_DIR="$1"
STATUS_FILE="$2"
INSTALLER="$3"
BASE_PYTHON="$4"
LOG_FILE="$5"
STATUS_WRITER="$6"
READY_NAME=".zivurerored-ready-v3"

if [[ ! -d $LOCK_DIR ]]; then
  echo "[FEHLER] Installationssperre fehlt: $LOCK_DIR" >&2
  exit 1
fi

# Started as a user other than the caller, the output goes to the log from here on.
if [[ "$(readlink -f /proc/$$/fd/1 2>/dev/null)" == "/dev/null" ]]; then
  exec >>"$LOG_FILE" 2>&1 || true
fi

write_status() {
  python3 "$STATUS_WRITER" "$STATUS_FILE" "$@" >/dev/null 2>&1 || true
}

# The last 12 lines of the log, carriage returns as blanks, at most the last 2600 bytes.
log_excerpt() {
  tail -n 12 -- "$LOG_FILE" 2>/dev/null | tr '\r' ' ' | tail -c 2600 || true
}

# Stops the installer with everything it started. The worker leads its own process group when it
# was started with setsid; then the whole group is signalled (a download below the installer must
# not outlive the lock), else only the installer and its direct children.
stop_installer() {
  local pid="$1"
  kill -0 "$pid" 2>/dev/null || return 0
  trap '' TERM
  if [[ "$(ps -o pgid= -p $$ 2>/dev/null | tr -d ' ')" == "$$" ]]; then
    kill -s TERM 0 2>/dev/null || true
  else
    pkill -TERM -P "$pid" 2>/dev/null || true
    kill -s TERM "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

INSTALLER_PID=""

finish() {
  local rc=$?
  trap - EXIT INT
  if [[ -n $INSTALLER_PID ]]; then
    stop_installer "$INSTALLER_PID"
  fi
  trap - TERM
  local state phase message error=""
  if [[ $rc -eq 0 && -f "$(dirname -- "$STATUS_FILE")/$READY_NAME" ]]; then
    state=ready phase=ready message="MOSS SoundEffect ist installiert und einsatzbereit."
  elif [[ $rc -eq 130 || $rc -eq 143 ]]; then
    state=cancelled phase=stopped
    message="MOSS-Einrichtung wurde beim Beenden von ZivurErored sauber abgebrochen. Beim nächsten Programmstart wird sie erneut gestartet."
    error="Signalbedingter Abbruch (Exitcode $rc)."
  elif [[ $rc -eq 0 ]]; then
    state=failed phase=validation message="MOSS-Installer endete ohne Ready-Marker."
    error="Exitcode 0, aber $READY_NAME fehlt. $(log_excerpt)"
  else
    state=failed phase=failed message="MOSS-Einrichtung fehlgeschlagen."
    error="Exitcode $rc. $(log_excerpt)"
  fi
  # No reader may see a terminal state while the lock still exists.
  rm -rf -- "$LOCK_DIR" 2>/dev/null || true
  write_status "$state" "$phase" "$message" "$error" "$$"
  exit "$rc"
}

printf '%s\n' "$$" >"$LOCK_DIR/pid"
printf '%s\n' "$$" >"$LOCK_DIR/launcher.pid"

trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

write_status installing start "MOSS-SoundEffect wird vorbereitet …" "" "$$"

ZIVURERORED_INSTALL_WORKER_PID="$$" \
  ZIVURERORED_MOSS_STATUS_FILE="$STATUS_FILE" \
  ZIVURERORED_INSTALL_STATUS_WRITER="$STATUS_WRITER" \
  ZIVURERORED_SFX_INSTALL_LOG="$LOG_FILE" \
  bash "$INSTALLER" "$BASE_PYTHON" </dev/null &
INSTALLER_PID=$!
wait "$INSTALLER_PID"
rc=$?
INSTALLER_PID=""
exit "$rc"
