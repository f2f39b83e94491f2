#!/usr/bin/env bats
# The launcher's service start and stop on this machine, end to end: launcher_service_steps (the
# launcher's own code on the platform for other systems) starts the stand-in powershell.exe, which
# runs the real tools/start_wsl.sh as the service user through the stand-in wsl.exe; the supervisor
# brings up the real studio server and the stand-in engine. The launcher then stops them through
# wsl.exe and the real tools/stop_wsl.sh and checks the ports itself. Runs as root.

# PIDS is filled by each test and read by its teardown, which bats runs in the same shell; ROOT,
# ENGINE and FIXTURE come from make_fixture.
# shellcheck disable=SC2030,SC2031,SC2153,SC2154

bats_require_minimum_version 1.5.0
load services

setup_file() { services_setup_file; }
teardown_file() { services_teardown_file; }

setup() {
  skip_unless_prepared
  [[ -x ${ZIVUR_SERVICE_STEPS:-} ]] || skip "ZIVUR_SERVICE_STEPS does not name the built launcher_service_steps"
  make_fixture
  PIDS=()
  HOME_DIR="$FIXTURE/home"
  mkdir -p "$HOME_DIR/engine" "$HOME_DIR/.venvs" "$ROOT/logs"
  mv "$ENGINE" "$HOME_DIR/engine/ACE-Step-1.5"
  mv "$FIXTURE/venv" "$HOME_DIR/.venvs/velmarant"
  cp "$REPO_ROOT/tools/start_wsl.sh" "$REPO_ROOT/tools/start_windows.ps1" "$ROOT/tools/"
  chown -R "$SERVICE_USER:$SERVICE_USER" "$FIXTURE"
  # What the stand-ins need to know about this fixture; the launcher itself gets nothing of it.
  # The stop script verifies the engine by its folder, which lies in the fixture here.
  export ZIVUR_STANDIN_START=wsl ZIVURERORED_SERVICE_HOME="$HOME_DIR" ZIVURERORED_STOP_POLL_SECONDS=0.05
  export ZIVURERORED_ENGINE_DIR="$HOME_DIR/engine/ACE-Step-1.5"
  export ZIVUR_STANDIN_WSL_ENV="ZIVURERORED_SERVICE_HOME ZIVURERORED_STOP_POLL_SECONDS ZIVURERORED_ENGINE_DIR"
}

teardown() {
  [[ -n ${FIXTURE:-} ]] || return 0
  exec 9>&- || true
  for file in launcher.pid zivurerored-web.pid acestep-api.pid; do
    [[ -f $ROOT/.runtime/$file ]] && PIDS+=("$(cat "$ROOT/.runtime/$file")")
  done
  kill_recorded "${PIDS[@]}"
  wait_for_port_free 8787 || true
  wait_for_port_free 8001 || true
  remove_fixture
}

# Starts the launcher's steps with commands from a pipe (descriptor 9; bats keeps 3 for itself) and answers in $STEPS_OUT;
# waits for "started PID" and sets START.
start_steps() {
  mkfifo "$FIXTURE/commands"
  STEPS_OUT="$FIXTURE/steps.out"
  "$ZIVUR_SERVICE_STEPS" --system-folder "$REPO_ROOT/tests/standin_windows/System32" --root "$ROOT" \
    <"$FIXTURE/commands" >"$STEPS_OUT" 2>&1 &
  STEPS_PID=$!
  PIDS+=("$STEPS_PID")
  exec 9>"$FIXTURE/commands"
  answer "^started " 10
  START="$(sed -n 's/^started //p' "$STEPS_OUT")"
  PIDS+=("$START")
}

# Waits (at most $2 seconds) for an answer line matching $1.
answer() {
  for _ in $(seq $(($2 * 10))); do
    grep -q -- "$1" "$STEPS_OUT" && return 0
    sleep 0.1
  done
  echo "no answer matching '$1'; the steps said:" >&2
  cat "$STEPS_OUT" >&2
  return 1
}

wait_for_services() {
  for _ in $(seq 600); do
    grep -qF "Dieses Fenster geoeffnet lassen." "$ROOT/logs/launcher-exe.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -qF "Dieses Fenster geoeffnet lassen." "$ROOT/logs/launcher-exe.log" || { cat "$ROOT/logs/launcher-exe.log" >&2; return 1; }
  curl -fsS http://127.0.0.1:8787/api/health >/dev/null
  curl -fsS http://127.0.0.1:8001/health >/dev/null
}

# Nothing of this run may be left: no listener on either port and no process whose command line
# or working directory lies in the fixture, nor any recorded process.
assert_nothing_left() {
  [ -z "$(ss -H -ltn 'sport = :8787')" ]
  [ -z "$(ss -H -ltn 'sport = :8001')" ]
  local pid left=()
  for pid in $(pgrep -f -- "$FIXTURE"); do left+=("$pid"); done
  for pid in /proc/[0-9]*; do
    [[ $(readlink "$pid/cwd" 2>/dev/null) == "$FIXTURE"* ]] && left+=("${pid#/proc/}")
  done
  for pid in "${services[@]}"; do process_gone "$pid" || left+=("$pid"); done
  if [[ ${#left[@]} -gt 0 ]]; then
    ps -o pid,pgid,user,stat,args -p "$(IFS=,; echo "${left[*]}")" >&2 || true
    return 1
  fi
}

# Start, then the stop of mode $1 (stop or hard) after the app window "closed"; the stop script's
# output, which the launcher copies into its log, must contain $2.
start_and_stop() {
  start_steps
  wait_for_services
  services=("$START" "$(cat "$ROOT/.runtime/launcher.pid")" "$(cat "$ROOT/.runtime/zivurerored-web.pid")"
    "$(cat "$ROOT/.runtime/acestep-api.pid")")
  grep -qF "Windows-Dienststart verborgen ausgefuehrt: $ROOT/tools/start_windows.ps1" "$ROOT/logs/launcher-exe.log"

  echo mark >&9
  echo "$1" >&9
  answer "^stop " 100
  grep -qx "stop ok" "$STEPS_OUT" || { cat "$STEPS_OUT" "$ROOT/logs/launcher-exe.log" >&2; return 1; }
  grep -qF "$2" "$ROOT/logs/launcher-exe.log"
  grep -qF "WSL-Stoppskript und Windows-Loopback-Pruefung bestaetigen: Ports 8787/8001" "$ROOT/logs/launcher-exe.log"
  echo wait >&9
  answer "^ended " 30
  # The distribution side ended after the window closed: the start script reports a normal end.
  grep -qx "ended 0" "$STEPS_OUT"
  grep -qF "ZivurErored wurde ordnungsgemaess beendet." "$ROOT/logs/launcher-exe.log"
  # The launcher ends too (its commands end), then nothing of the run may be left.
  exec 9>&-
  wait "$STEPS_PID"
  assert_nothing_left
}

@test "normal stop through wsl.exe and stop_wsl.sh ends the services the launcher started" {
  start_and_stop stop "Fordere ordentliche Beendigung des ZivurErored-Supervisors"
  run ! grep -qF "Gezielter Force-Stop" "$ROOT/logs/launcher-exe.log"
}

@test "hard stop ends them too" {
  start_and_stop hard "Gezielter Force-Stop: sende SIGKILL an den verifizierten Prozess"
}

@test "the start process tree is ended through taskkill.exe; a second call finds it gone" {
  export ZIVUR_STANDIN_START=stay
  start_steps
  services=("$START")
  echo kill >&9
  answer "^kill " 15
  echo wait >&9
  answer "^ended " 15
  echo kill >&9
  for _ in $(seq 100); do [[ $(grep -c '^kill ' "$STEPS_OUT") -eq 2 ]] && break; sleep 0.1; done
  [ "$(grep '^kill ' "$STEPS_OUT")" = $'kill ok\nkill ok' ]
  grep -qx "ended 137" "$STEPS_OUT"
  process_gone "$START"
}

@test "the start script's exit code and raw output reach the launcher; an odd wslpath answer stops nothing" {
  services=()
  for scenario in exit0 exit1 umlaut; do
    export ZIVUR_STANDIN_START=$scenario
    start_steps
    echo wait >&9
    answer "^ended " 15
    case $scenario in
      exit1) grep -qx "ended 1" "$STEPS_OUT" ;;
      *) grep -qx "ended 0" "$STEPS_OUT" ;;
    esac
    exec 9>&-
    wait "$STEPS_PID"
    rm "$FIXTURE/commands"
  done
  # Umlauts arrive as the child wrote them (UTF-8), on a line of their own.
  grep -qx "Grüße: Dienste für ZivurErored wären jetzt gestartet (ÄÖÜ ß)" "$ROOT/logs/launcher-exe.log"

  export ZIVUR_STANDIN_START=stay ZIVUR_STANDIN_WSLPATH_OUTPUT=$'/mnt/c/a\n/mnt/c/b\n'
  start_steps
  services=("$START")
  echo stop >&9
  answer "^stop " 15
  grep -qx 'stop failed: ungueltiger WSL-Projektpfad: "/mnt/c/a\\n/mnt/c/b"' "$STEPS_OUT"
  grep -qF 'Ungueltiger WSL-Projektpfad beim gezielten Herunterfahren: "/mnt/c/a\n/mnt/c/b"' "$ROOT/logs/launcher-exe.log"
  process_alive "$START"
  echo kill >&9
  answer "^kill " 15
  grep -qx "kill ok" "$STEPS_OUT"
}
