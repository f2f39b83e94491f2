# Shared set-up of the service tests: the throw-away service user, a project root and an engine
# folder that look like the installed ones, and services started as that user in sessions of their
# own. These tests need the fixed ports 8787 and 8001, so CTest runs them one file at a time.

SERVICE_USER=velmarant
SERVICE_HOME=/home/velmarant
# shellcheck disable=SC2034 # used by the suites that load this file
STOP_LOG="$SERVICE_HOME/Velmarant-Studio/logs/launcher-console.log"
REPO_ROOT="$(cd "$BATS_TEST_DIRNAME/../../.." && pwd)"

# Creates the service user when it is missing (and remembers to remove it again). When the tests
# do not run as root or a port is taken, every test of the file is skipped with the reason (this
# bats cannot skip from setup_file).
services_setup_file() {
  local reason="" port
  if [[ $EUID -ne 0 ]]; then
    reason="needs root to create the throw-away service user '$SERVICE_USER'"
  fi
  for port in 8787 8001; do
    if [[ -z $reason && -n "$(ss -H -ltn "sport = :$port")" ]]; then
      reason="port $port is taken by another program; these tests need it free"
    fi
  done
  if [[ -n $reason ]]; then
    echo "$reason" >"$BATS_FILE_TMPDIR/skip-reason"
    return 0
  fi
  if ! id -u "$SERVICE_USER" >/dev/null 2>&1; then
    useradd --create-home --home-dir "$SERVICE_HOME" --shell /bin/bash "$SERVICE_USER"
    touch "$BATS_FILE_TMPDIR/created-user"
  fi
  as_service_user mkdir -p "$SERVICE_HOME/Velmarant-Studio/logs" "$SERVICE_HOME/Velmarant-Studio/data"
}

# Called first in every test's setup.
skip_unless_prepared() {
  if [[ -f $BATS_FILE_TMPDIR/skip-reason ]]; then
    skip "$(cat "$BATS_FILE_TMPDIR/skip-reason")"
  fi
}

services_teardown_file() {
  if [[ -f $BATS_FILE_TMPDIR/created-user ]]; then
    userdel --remove "$SERVICE_USER" 2>/dev/null || true
  fi
}

as_service_user() {
  setpriv --reuid="$SERVICE_USER" --regid="$SERVICE_USER" --init-groups -- "$@"
}

# A fixture folder the service user can enter: project root, engine folder, interpreter.
make_fixture() {
  FIXTURE="$(mktemp -d /tmp/zivur-services.XXXXXX)"
  chmod 0755 "$FIXTURE"
  ROOT="$FIXTURE/root"
  ENGINE="$FIXTURE/engine"
  mkdir -p "$ROOT/app" "$ROOT/tools" "$ROOT/.runtime" "$ENGINE/acestep/api" "$ENGINE/acestep/core/generation/handler" \
    "$FIXTURE/data" "$FIXTURE/logs"
  cp "$ZIVUR_PRODUCT_DIR/app/main" "$ROOT/app/main"
  cp -r "$ZIVUR_PRODUCT_DIR/app/static" "$ROOT/app/static"
  cp "$ZIVUR_PRODUCT_DIR/tools/launcher" "$ROOT/tools/launcher"
  cp "$REPO_ROOT/tools/stop_wsl.sh" "$ROOT/tools/stop_wsl.sh"
  cp "$ZIVUR_PRODUCT_DIR/VERSION.txt" "$ZIVUR_PRODUCT_DIR/BUILD_ID.txt" "$ROOT/"
  cp "$REPO_ROOT/tests/standin_engine/standin_engine.py" "$FIXTURE/standin_engine.py"
  # The engine's entry point as the supervisor and the stop script know it, running the stand-in.
  cat >"$ENGINE/acestep/api_server.py" <<EOF
import runpy, sys
sys.argv = ["standin_engine.py"] + [a for a in sys.argv[1:] if a != "--no-init"] + ["--quiet"]
runpy.run_path("$FIXTURE/standin_engine.py", run_name="__main__")
EOF
  echo "# cli" >"$ENGINE/acestep/api/server_cli.py"
  echo "# handler" >"$ENGINE/acestep/handler.py"
  echo "torch" >"$ENGINE/requirements-rocm-linux.txt"
  printf '    chunk_size = 48000 * 15 if gpu_memory <= 8 else 48000 * 30\n' \
    >"$ENGINE/acestep/core/generation/handler/vae_encode.py"
  # A virtual environment whose interpreter is a link to the system one.
  mkdir -p "$FIXTURE/venv/bin"
  ln -s /usr/bin/python3 "$FIXTURE/venv/bin/python"
  printf 'home = /usr/bin\ninclude-system-site-packages = true\n' >"$FIXTURE/venv/pyvenv.cfg"
  chown -R "$SERVICE_USER:$SERVICE_USER" "$FIXTURE"
  export FIXTURE ROOT ENGINE
  export ZIVURERORED_ENGINE_DIR="$ENGINE"
}

remove_fixture() {
  if [[ -n ${FIXTURE:-} && -d $FIXTURE ]]; then
    rm -rf "$FIXTURE"
  fi
}

# Waits until a port has a listener (at most 20 s).
wait_for_listener() {
  for _ in $(seq 200); do
    [[ -n "$(ss -H -ltn "sport = :$1")" ]] && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

wait_for_port_free() {
  for _ in $(seq 200); do
    [[ -z "$(ss -H -ltn "sport = :$1")" ]] && return 0
    sleep 0.1
  done
  return 1
}

wait_for_exit() {
  for _ in $(seq 200); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# The real studio server as the service user in its own session, working directory the root.
# Prints its pid.
start_server() {
  (cd "$ROOT" && exec setsid setpriv --reuid="$SERVICE_USER" --regid="$SERVICE_USER" --init-groups -- \
    env ZIVURERORED_PROJECT_ROOT="$ROOT" ZIVURERORED_DATA_DIR="$FIXTURE/data" ZIVURERORED_LOG_DIR="$FIXTURE/logs" \
    "$ROOT/app/main" app.main:app --host 127.0.0.1 --port 8787 --workers 1 \
    </dev/null >>"$FIXTURE/logs/server.out" 2>&1) &
  echo "$!"
  wait_for_listener 8787
}

# The stand-in engine as the real engine's process: the engine folder as working directory.
start_engine() {
  (cd "$ENGINE" && exec setsid setpriv --reuid="$SERVICE_USER" --regid="$SERVICE_USER" --init-groups -- \
    /usr/bin/python3 acestep/api_server.py --host 127.0.0.1 --port 8001 --no-init \
    </dev/null >>"$FIXTURE/logs/engine.out" 2>&1) &
  echo "$!"
  wait_for_listener 8001
}

# A listener on a port whose command line is made up by the caller: argv[0] is "$2", the working
# directory "$3", the user "$4"; with "$5" = ignore-term it ignores SIGTERM.
start_listener() {
  local port="$1" name="$2" cwd="$3" user="$4" mode="${5:-}"
  local program='import signal, socket, sys, time
if sys.argv[2] == "ignore-term":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen()
time.sleep(600)'
  # shellcheck disable=SC2016 # the positional parameters belong to the inner shell
  (cd "$cwd" && exec setsid setpriv --reuid="$user" --regid="$user" --init-groups -- \
    bash -c 'exec -a "$0" /usr/bin/python3 -c "$1" "$2" "$3"' "$name" "$program" "$port" "${mode:-plain}" \
    </dev/null >/dev/null 2>&1) &
  echo "$!"
  wait_for_listener "$port"
}

# Ends what a test left running, by the pids it recorded.
kill_recorded() {
  local pid
  for pid in "$@"; do
    [[ -n $pid ]] || continue
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  done
}

process_alive() { ! process_gone "$1"; }

# True when the process has ended; a zombie not yet reaped by the test shell counts as ended.
process_gone() {
  local state
  state="$(ps -o stat= -p "$1" 2>/dev/null)" || return 0
  [[ -z $state || $state == Z* ]]
}
