#!/usr/bin/env bash
# Runs the KI-Vocal-FX / Demucs installer while holding the component's install lock and publishes the
# terminal status. Started in a session of its own by install_sfx_background.sh and by the studio
# server's component update (the same arguments):
#
#   install_vocal_fx_worker.sh <lock dir> <status file> <installer> <base interpreter> <log file> <status writer>
#
# The lock directory must exist (the caller creates it). The worker takes it by creating its `pid`
# file, which only one process can do: from then on the worker alone writes the status document,
# and it removes the lock at the end. A lock whose `pid` someone else created is left alone.
#
# The worker leads its own process group, and the installer with everything it starts runs in it:
# SIGTERM or SIGINT (the stop script) stop the installer as well and are recorded as cancelled; if
# the worker itself is killed, a sentinel in the group notices and ends the rest. Self-contained:
# the component update runs a staged copy of it.
#
# Exit status: the installer's status; 130 or 143 after a signal; 1 for a missing argument, a
# missing lock or one that another process has taken.
# The helpers below run from the EXIT trap, which shellcheck does not follow.
# shellcheck disable=SC2317
set -uo pipefail

: "${1:?Lock-Verzeichnis fehlt}"
: "${2:?Statusdatei fehlt}"
: "${3:?Vocal-FX-Installer fehlt}"
: "${4:?Basis-Python fehlt}"
: "${5:?Logdatei fehlt}"
: "${6:?Status-Writer fehlt}"
LOCK_DIR="$1"
STATUS_FILE="$2"
INSTALLER="$3"
BASE_PYTHON="$4"
LOG_FILE="$5"
STATUS_WRITER="$6"
READY_NAME=".zivurerored-vocal-fx-ready-v6"

if [[ ! -d $LOCK_DIR ]]; then
  echo "[FEHLER] Installationssperre fehlt: $LOCK_DIR" >&2
  exit 1
fi

# Started inside someone else's process group (the studio server starts it below runuser), the
# worker becomes the leader of a new session in place: setsid keeps the process id when its caller
# leads no group.
if [[ "$(ps -o pgid= -p $$ 2>/dev/null | tr -d ' ')" != "$$" ]]; then
  exec setsid bash "$0" "$@"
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

# Stops the installer with everything it started: the whole process group is signalled (a download
# below the installer must not outlive the lock).
stop_installer() {
  local pid="$1"
  kill -0 "$pid" 2>/dev/null || return 0
  trap '' TERM
  kill -s TERM 0 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# The sentinel: a small process in the worker's group that the kernel wakes with SIGWINCH when the
# worker ends (its parent-death signal; ignored by default, so an early one is harmless). Once its
# parent is no longer the worker, it ends the group: SIGTERM, up to 5 s for the installer, then
# SIGKILL, itself included. The stop script's SIGTERM to the group leaves it running, so the worker
# can still record the cancellation first. The group's id cannot be reused while the sentinel is in it.
# shellcheck disable=SC2016 # run by its own bash
SENTINEL='worker=$1 installer=$2
parent_is_worker() {
  local stat ppid
  read -r stat <"/proc/$BASHPID/stat" || return 1
  stat="${stat##*) }"
  read -r _ ppid _ <<<"$stat"
  [[ $ppid == "$worker" ]]
}
end_group() {
  parent_is_worker && return 0
  trap "" WINCH
  kill -TERM -- "-$worker" 2>/dev/null
  for _ in $(seq 50); do kill -0 "$installer" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$worker" 2>/dev/null
}
trap "" TERM INT
trap end_group WINCH
end_group
while :; do sleep 3600 & wait "$!"; done'

start_sentinel() {
  command -v setpriv >/dev/null 2>&1 || return 0
  setpriv --pdeathsig WINCH -- bash -c "$SENTINEL" install-sentinel "$$" "$1" </dev/null >/dev/null 2>&1 &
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
    state=ready phase=ready message="KI-Vocal-FX (Demucs / FFmpeg) ist einsatzbereit."
  elif [[ $rc -eq 130 || $rc -eq 143 ]]; then
    state=cancelled phase=stopped
    message="KI-Vocal-FX-Einrichtung wurde beim Beenden von ZivurErored sauber abgebrochen. Beim nächsten Programmstart wird sie erneut gestartet."
    error="Signalbedingter Abbruch (Exitcode $rc)."
  elif [[ $rc -eq 0 ]]; then
    state=failed phase=validation message="Vocal-FX-Installer endete ohne Ready-Marker."
    error="Exitcode 0, aber $READY_NAME fehlt. $(log_excerpt)"
  else
    state=failed phase=failed message="KI-Vocal-FX-Einrichtung fehlgeschlagen."
    error="Exitcode $rc. $(log_excerpt)"
  fi
  write_status "$state" "$phase" "$message" "$error" "$$"
  rm -rf -- "$LOCK_DIR" 2>/dev/null || true
  exit "$rc"
}

# Creating the pid file takes the lock; it fails when another worker, or a starter that gave up
# waiting for this one, was first.
if ! (set -o noclobber && printf '%s\n' "$$" >"$LOCK_DIR/pid") 2>/dev/null; then
  echo "[FEHLER] Installationssperre gehört bereits einem anderen Prozess: $LOCK_DIR" >&2
  exit 1
fi

trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

write_status installing start "Demucs / FFmpeg werden vorbereitet …" "" "$$"

ZIVURERORED_INSTALL_WORKER_PID="$$" \
  ZIVURERORED_VOCAL_STATUS_FILE="$STATUS_FILE" \
  ZIVURERORED_INSTALL_STATUS_WRITER="$STATUS_WRITER" \
  bash "$INSTALLER" "$BASE_PYTHON" "$LOG_FILE" </dev/null &
INSTALLER_PID=$!
start_sentinel "$INSTALLER_PID"
wait "$INSTALLER_PID"
rc=$?
INSTALLER_PID=""
exit "$rc"
