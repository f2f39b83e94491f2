#!/usr/bin/env bats
# The supervisor tools/launcher of the product tree, run as the service user against the real
# studio server and the stand-in engine (behind an engine folder and a virtual environment that
# look like the installed ones), on the fixed ports 8787 and 8001.

# PIDS is filled by each test and read by its teardown, which bats runs in the same shell; ROOT,
# ENGINE and FIXTURE come from make_fixture, stderr from run; inner shells get single-quoted code.
# shellcheck disable=SC2016,SC2030,SC2031,SC2153,SC2154

bats_require_minimum_version 1.5.0
load services

setup_file() { services_setup_file; }
teardown_file() { services_teardown_file; }

setup() {
  skip_unless_prepared
  make_fixture
  PIDS=()
  SUPERVISOR=""
}

teardown() {
  [[ -n ${FIXTURE:-} ]] || return 0
  [[ -n $SUPERVISOR ]] && kill -TERM "$SUPERVISOR" 2>/dev/null && wait_for_exit "$SUPERVISOR"
  for file in zivurerored-web.pid acestep-api.pid; do
    [[ -f $ROOT/.runtime/$file ]] && PIDS+=("$(cat "$ROOT/.runtime/$file")")
  done
  kill_recorded "${PIDS[@]}"
  wait_for_port_free 8787 || true
  wait_for_port_free 8001 || true
  remove_fixture
}

# Starts the supervisor as the service user, from the root, with the fixture's settings.
start_supervisor() {
  # Emptied here rather than only by the background redirect, which may come late: a later wait
  # must not find the previous run's lines.
  : >"$FIXTURE/supervisor.out"
  (cd "$ROOT" && exec setpriv --reuid="$SERVICE_USER" --regid="$SERVICE_USER" --init-groups -- \
    env ZIVURERORED_PYTHON="$FIXTURE/venv/bin/python" ZIVURERORED_ENGINE_DIR="$ENGINE" \
    ZIVURERORED_LOG_DIR="$FIXTURE/logs" ZIVURERORED_DATA_DIR="$FIXTURE/data" ZIVURERORED_EXTERNAL_BROWSER=1 \
    ZIVURERORED_STOP_POLL_SECONDS=0.05 "$ROOT/tools/launcher" </dev/null >"$FIXTURE/supervisor.out" 2>&1) &
  SUPERVISOR=$!
}

# Waits until the supervisor printed a text (at most 60 s); fails with its output otherwise.
wait_for_output() {
  for _ in $(seq 600); do
    grep -qF -- "$1" "$FIXTURE/supervisor.out" 2>/dev/null && return 0
    kill -0 "$SUPERVISOR" 2>/dev/null || break
    sleep 0.1
  done
  cat "$FIXTURE/supervisor.out" >&2
  return 1
}

# Waits for the supervisor to end (at most 20 s) and sets EXIT_CODE. It must run in the test's own
# shell, the supervisor's parent, not in a command substitution.
supervisor_ended() {
  wait_for_exit "$SUPERVISOR" || return 1
  EXIT_CODE=0
  wait "$SUPERVISOR" || EXIT_CODE=$?
  SUPERVISOR=""
}

READY_LINE="Dieses Fenster geoeffnet lassen. STRG+C beendet die von nuvrastudio gestarteten Dienste."

@test "clean start: both services in their own groups, pid files, readiness lines; SIGTERM ends exactly them" {
  start_supervisor
  wait_for_output "$READY_LINE"
  out="$(cat "$FIXTURE/supervisor.out")"
  [[ $out == *"ROCm-VAE-Chunking aktiviert: 10-Sekunden-Bloecke mit ACE-Step-Standard-Ueberlappung."* ]]
  [[ $out == *"ACE-Step-API ist bereit ("*"s)."* ]]
  [[ $out == *"zivurerored-Webserver / Bibliotheksdatenbank ist bereit ("*"s)."* ]]
  [[ $out == *"ZivurErored-Datenbank-API ist bereit ("*"s)."* ]]
  [[ $out == *"Adresse: http://127.0.0.1:8787/"* ]]

  [ "$(cat "$ROOT/.runtime/launcher.pid")" = "$SUPERVISOR" ]
  server="$(cat "$ROOT/.runtime/zivurerored-web.pid")"
  engine="$(cat "$ROOT/.runtime/acestep-api.pid")"
  for pid in "$server" "$engine"; do
    [ "$(ps -o pgid= -p "$pid" | tr -d ' ')" = "$pid" ]
    [ "$(ps -o uid= -p "$pid" | tr -d ' ')" = "$(id -u "$SERVICE_USER")" ]
  done
  [[ "$(tr '\0' ' ' <"/proc/$server/cmdline")" == "$ROOT/app/main app.main:app --host 127.0.0.1 --port 8787 --workers 1 " ]]
  [ "$(readlink "/proc/$engine/cwd")" = "$ENGINE" ]
  # The interpreter was started through the environment's link, not the system path.
  [[ "$(tr '\0' ' ' <"/proc/$engine/cmdline")" == "$FIXTURE/venv/bin/python -u acestep/api_server.py --host 127.0.0.1 --port 8001 --no-init " ]]
  # Its output reached the console log as well.
  grep -qF "$READY_LINE" "$FIXTURE/logs/launcher-console.log"

  kill -TERM "$SUPERVISOR"
  supervisor_ended
  [ "$EXIT_CODE" = 0 ]
  out="$(cat "$FIXTURE/supervisor.out")"
  [[ $out == *"Beendigungssignal 15 empfangen; ZivurErored-Dienste werden kontrolliert heruntergefahren …"* ]]
  [[ $out == *"zivurerored wird beendet..."* ]]
  [[ $out == *"Beende die von dieser ZivurErored-Sitzung gestarteten Dienste …"* ]]
  process_gone "$server"
  process_gone "$engine"
  [ -z "$(ls -A "$ROOT/.runtime")" ]
  wait_for_port_free 8787
  wait_for_port_free 8001
}

@test "the stop script's normal stop hands over to a healthy supervisor" {
  start_supervisor
  wait_for_output "$READY_LINE"
  server="$(cat "$ROOT/.runtime/zivurerored-web.pid")"
  supervisor="$SUPERVISOR"

  run -0 env ZIVURERORED_ENGINE_DIR="$ENGINE" ZIVURERORED_STOP_POLL_SECONDS=0.05 bash "$ROOT/tools/stop_wsl.sh" "$ROOT"
  [[ $output == *"Fordere ordentliche Beendigung des ZivurErored-Supervisors (PID $supervisor) an."* ]]
  [[ $output != *"Sende SIGTERM"* ]]  # the supervisor stopped its children itself
  supervisor_ended
  [ "$EXIT_CODE" = 0 ]
  process_gone "$server"
}

@test "running current services are reused, neither watched nor stopped, their pid files left alone" {
  server="$(start_server)"
  engine="$(start_engine)"
  PIDS+=("$server" "$engine")
  echo "$engine" >"$ROOT/.runtime/acestep-api.pid"  # written by an earlier run
  start_supervisor
  wait_for_output "$READY_LINE"
  grep -qF "ACE-Step-API ist per Health-Endpunkt erreichbar und wird wiederverwendet." "$FIXTURE/supervisor.out"
  grep -qF "ZivurErored $(cat "$ROOT/VERSION.txt") und Bibliotheksdatenbank sind bereit; bestehender Dienst wird wiederverwendet." "$FIXTURE/supervisor.out"
  run -1 grep -qF "Starte nuvrastudio-Weboberflaeche..." "$FIXTURE/supervisor.out"
  run -1 grep -qF "Starte ACE-Step" "$FIXTURE/supervisor.out"
  [ ! -e "$ROOT/.runtime/zivurerored-web.pid" ]

  kill -TERM "$SUPERVISOR"
  supervisor_ended
  [ "$EXIT_CODE" = 0 ]
  process_alive "$server"
  process_alive "$engine"
  [ "$(cat "$ROOT/.runtime/acestep-api.pid")" = "$engine" ]
  [ ! -e "$ROOT/.runtime/launcher.pid" ]
}

@test "an outdated server of this installation is stopped through the stop script before a new one starts" {
  current="$(cat "$ROOT/BUILD_ID.txt")"
  echo "1.1.5-outdated" >"$ROOT/BUILD_ID.txt"
  old="$(start_server)"
  PIDS+=("$old")
  echo "$current" >"$ROOT/BUILD_ID.txt"

  start_supervisor
  wait_for_output "$READY_LINE"
  out="$(cat "$FIXTURE/supervisor.out")"
  [[ $out == *"Veralteter ZivurErored-Backend-Build erkannt (1.1.5, 1.1.5-outdated); installiert ist 1.1.5 ($current)."* ]]
  [[ $out == *"Kein aktiver Supervisor-PID auffindbar."* ]]
  [[ $out == *"Gezielter Force-Stop: sende SIGKILL an den verifizierten Prozess ZivurErored-Webserver (Port 8787) (PID $old; PGID $old)."* ]]
  [[ $out == *"Der alte ZivurErored-Webserver ist nachweislich nicht mehr erreichbar."* ]]
  process_gone "$old"
  new="$(cat "$ROOT/.runtime/zivurerored-web.pid")"
  [ "$new" != "$old" ]
  curl -sf http://127.0.0.1:8787/api/health | grep -qF "\"build_id\":\"$current\""
}

@test "a service that ends while running ends the watch with its documented code" {
  # name of the pid file | signal sent to the service | exit code | line
  cases=(
    "acestep-api.pid|TERM|11|FEHLER: ACE-Step wurde unerwartet beendet (Exitcode 0). Siehe acestep-api.log."
    "zivurerored-web.pid|KILL|247|FEHLER: nuvrastudio-Webserver wurde unerwartet beendet (Exitcode -9)."
    "zivurerored-web.pid|TERM|10|FEHLER: nuvrastudio-Webserver wurde unerwartet beendet (Exitcode 0)."
  )
  for case in "${cases[@]}"; do
    IFS='|' read -r pid_file signal code line <<<"$case"
    start_supervisor
    wait_for_output "$READY_LINE"
    server="$(cat "$ROOT/.runtime/zivurerored-web.pid")"
    engine="$(cat "$ROOT/.runtime/acestep-api.pid")"
    kill "-$signal" "$(cat "$ROOT/.runtime/$pid_file")"
    supervisor_ended
    [ "$EXIT_CODE" = "$code" ]
    grep -qF "$line" "$FIXTURE/supervisor.out"
    # The other service was stopped on the way out.
    process_gone "$server"
    process_gone "$engine"
    wait_for_port_free 8787
    wait_for_port_free 8001
  done
}

@test "a stop signal during a health probe ends the start at once, without taking the probe's answer" {
  # The engine answers its first health request only once the signal has been sent. A supervisor
  # that sits out the probe takes that answer and reports the engine ready; one that wakes on the
  # signal stops without it.
  cat >"$ENGINE/acestep/api_server.py" <<EOF
import pathlib, socket, time
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", 8001))
server.listen()
connection, _ = server.accept()
connection.recv(65536)
pathlib.Path("$FIXTURE/asked").touch()
while not pathlib.Path("$FIXTURE/answer").exists():
    time.sleep(0.01)
connection.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\nConnection: close\\r\\n\\r\\n{}')
time.sleep(600)
EOF
  start_supervisor
  for _ in $(seq 600); do
    [[ -e $FIXTURE/asked ]] && break
    sleep 0.1
  done
  [ -e "$FIXTURE/asked" ]
  kill -TERM "$SUPERVISOR"
  touch "$FIXTURE/answer"
  supervisor_ended
  [ "$EXIT_CODE" = 0 ]
  grep -qF "zivurerored wird beendet..." "$FIXTURE/supervisor.out"
  run -1 grep -qF "ACE-Step-API ist bereit" "$FIXTURE/supervisor.out"
}

@test "an interpreter outside a virtual environment or missing engine files stop the start" {
  run -2 setpriv --reuid="$SERVICE_USER" --regid="$SERVICE_USER" --init-groups -- \
    env ZIVURERORED_PYTHON=/usr/bin/python3 ZIVURERORED_LOG_DIR="$FIXTURE/logs" "$ROOT/tools/launcher"
  [[ $output == *"FEHLER: Der konfigurierte Python-Pfad gehoert nicht zu einer virtuellen Umgebung: /usr/bin/python3"* ]]
  [[ $output == *"Erwartete venv-Konfiguration: /usr/pyvenv.cfg"* ]]

  rm "$ENGINE/acestep/handler.py"
  : >"$ENGINE/requirements-rocm-linux.txt"
  run -3 setpriv --reuid="$SERVICE_USER" --regid="$SERVICE_USER" --init-groups -- \
    env ZIVURERORED_PYTHON="$FIXTURE/venv/bin/python" ZIVURERORED_ENGINE_DIR="$ENGINE" \
    ZIVURERORED_LOG_DIR="$FIXTURE/logs" "$ROOT/tools/launcher"
  [[ $output == *"FEHLER: Installationsdateien fehlen:"$'\n'"  - $ENGINE/acestep/handler.py"$'\n'"  - $ENGINE/requirements-rocm-linux.txt"$'\n'"Bitte nuvrastudio ueber Menuepunkt 1 reparieren."* ]]
  [ ! -e "$ROOT/.runtime/launcher.pid" ]
}

@test "the self-check checks the installation and prepares the data folders without starting or patching anything" {
  local data="$FIXTURE/check-data" patch_target="$ENGINE/acestep/core/generation/handler/vae_encode.py"
  local before
  before="$(cat "$patch_target")"
  run -0 env ZIVURERORED_PYTHON="$FIXTURE/venv/bin/python" ZIVURERORED_DATA_DIR="$data" \
    ZIVURERORED_LOG_DIR="$FIXTURE/logs" "$ROOT/tools/launcher" --self-check
  [[ $output == "ZivurErored-Supervisor $(cat "$ROOT/VERSION.txt") ("*") Selbsttest bestanden: "*"Datenordner $data sind in Ordnung." ]]
  [ -d "$data/music" ] && [ -d "$data/takes" ] && [ -d "$data/miopen/user-db" ]
  [ "$(cat "$patch_target")" = "$before" ]
  [ ! -e "$FIXTURE/logs/launcher-console.log" ] && [ ! -e "$ROOT/.runtime/launcher.pid" ]

  chmod -x "$ROOT/app/main"
  rm "$ROOT/tools/stop_wsl.sh"
  run -3 env ZIVURERORED_PYTHON="$FIXTURE/venv/bin/python" ZIVURERORED_DATA_DIR="$data" \
    ZIVURERORED_LOG_DIR="$FIXTURE/logs" "$ROOT/tools/launcher" --self-check
  [[ $output == *"  - $ROOT/app/main (nicht ausfuehrbar)"$'\n'"  - $ROOT/tools/stop_wsl.sh"$'\n'"Bitte nuvrastudio ueber Menuepunkt 1 reparieren."* ]]
}
