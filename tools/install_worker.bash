# The body the two component workers share (install_sfx_worker.sh, install_vocal_fx_worker.sh),
# sourced by them after they have checked their arguments. They set LOCK_DIR, STATUS_FILE,
# INSTALLER, BASE_PYTHON, LOG_FILE, STATUS_WRITER, READY_NAME, the texts START_MESSAGE,
# READY_MESSAGE, CANCELLED_MESSAGE, VALIDATION_MESSAGE and FAILED_MESSAGE, PID_FILES (the lock's
# files that name the worker), LOCK_BEFORE_STATUS (1: the lock goes before the last document is
# written, 0: after it) and a function start_installer that starts the installer in the background.
#
# The worker takes the lock by creating its `pid` file, which only one process can do: from then on
# it alone writes the status document, and it removes the lock at the end. A lock whose `pid`
# someone else created is left alone. The worker leads its own process group, and the installer
# with everything it starts runs in it: SIGTERM or SIGINT (the stop script) stop the installer as
# well and are recorded as cancelled; if the worker itself is killed, a sentinel in the group
# notices and ends the rest.
# The helpers below run from the EXIT trap, which shellcheck does not follow.
# shellcheck shell=bash disable=SC2317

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
    state=ready phase=ready message="$READY_MESSAGE"
  elif [[ $rc -eq 130 || $rc -eq 143 ]]; then
    state=cancelled phase=stopped message="$CANCELLED_MESSAGE"
    error="Signalbedingter Abbruch (Exitcode $rc)."
  elif [[ $rc -eq 0 ]]; then
    state=failed phase=validation message="$VALIDATION_MESSAGE"
    error="Exitcode 0, aber $READY_NAME fehlt. $(log_excerpt)"
  else
    state=failed phase=failed message="$FAILED_MESSAGE"
    error="Exitcode $rc. $(log_excerpt)"
  fi
  ((LOCK_BEFORE_STATUS)) && rm -rf -- "$LOCK_DIR" 2>/dev/null
  write_status "$state" "$phase" "$message" "$error" "$$"
  ((LOCK_BEFORE_STATUS)) || rm -rf -- "$LOCK_DIR" 2>/dev/null
  exit "$rc"
}

# Creating the pid file takes the lock; it fails when another worker, or a starter that gave up
# waiting for this one, was first.
if ! (set -o noclobber && printf '%s\n' "$$" >"$LOCK_DIR/pid") 2>/dev/null; then
  echo "[FEHLER] Installationssperre gehört bereits einem anderen Prozess: $LOCK_DIR" >&2
  exit 1
fi
for pid_file in "${PID_FILES[@]}"; do
  [[ $pid_file == pid ]] || printf '%s\n' "$$" >"$LOCK_DIR/$pid_file"
done

trap finish EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

write_status installing start "$START_MESSAGE" "" "$$"

start_installer
INSTALLER_PID=$!
start_sentinel "$INSTALLER_PID"
wait "$INSTALLER_PID"
rc=$?
INSTALLER_PID=""
exit "$rc"
