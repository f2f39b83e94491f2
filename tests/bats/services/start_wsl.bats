#!/usr/bin/env bats
# The distribution side as the Windows start script starts it: tools/start_wsl.sh with the base64
# start environment, as the service user, hands over to the real supervisor, which brings up the
# stand-in engine and the real studio server; tools/stop_wsl.sh ends them again. Runs as root.

# PIDS is filled by each test and read by its teardown, which bats runs in the same shell; ROOT,
# ENGINE and FIXTURE come from make_fixture, stderr from run.
# shellcheck disable=SC2030,SC2031,SC2153,SC2154

bats_require_minimum_version 1.5.0
load services

setup_file() { services_setup_file; }
teardown_file() { services_teardown_file; }

setup() {
  skip_unless_prepared
  make_fixture
  PIDS=()
  # The service home of the start script: engine folder and environment where it expects them.
  HOME_DIR="$FIXTURE/home"
  mkdir -p "$HOME_DIR/engine" "$HOME_DIR/.venvs"
  mv "$ENGINE" "$HOME_DIR/engine/ACE-Step-1.5"
  mv "$FIXTURE/venv" "$HOME_DIR/.venvs/velmarant"
  ENGINE="$HOME_DIR/engine/ACE-Step-1.5"
  export ZIVURERORED_ENGINE_DIR="$ENGINE"
  cp "$REPO_ROOT/tools/start_wsl.sh" "$ROOT/tools/start_wsl.sh"
  chown -R "$SERVICE_USER:$SERVICE_USER" "$FIXTURE"
}

teardown() {
  [[ -n ${FIXTURE:-} ]] || return 0
  for file in launcher.pid zivurerored-web.pid acestep-api.pid; do
    [[ -f $ROOT/.runtime/$file ]] && PIDS+=("$(cat "$ROOT/.runtime/$file")")
  done
  kill_recorded "${PIDS[@]}"
  wait_for_port_free 8787 || true
  wait_for_port_free 8001 || true
  remove_fixture
}

b64() { printf '%s' "$1" | base64 -w0; }

# Runs start_wsl.sh as the Windows start script does and waits until the services are ready (at
# most 60 s). Sets START to its process id, which the supervisor takes over.
start_distribution_side() {
  (cd / && exec setsid setpriv --reuid="$SERVICE_USER" --regid="$SERVICE_USER" --init-groups -- \
    env -i PATH="$PATH" ZIVURERORED_SERVICE_HOME="$HOME_DIR" ZIVURERORED_STOP_POLL_SECONDS=0.05 \
    ZIVURERORED_PROJECT_ROOT_B64="$(b64 "$ROOT")" ZIVURERORED_WSL_DISTRO_B64="$(b64 "Velmarant-ROCm")" \
    ZIVURERORED_EXTERNAL_BROWSER=1 bash "$ROOT/tools/start_wsl.sh" </dev/null >"$FIXTURE/console.log" 2>&1) &
  START=$!
  PIDS+=("$START")
  for _ in $(seq 600); do
    grep -qF "Dieses Fenster geoeffnet lassen." "$FIXTURE/console.log" 2>/dev/null && return 0
    kill -0 "$START" 2>/dev/null || break
    sleep 0.1
  done
  cat "$FIXTURE/console.log"
  return 1
}

@test "start_wsl.sh hands over to the supervisor, which starts both services; the stop script ends them" {
  start_distribution_side

  # The supervisor is the start script's process, named as the stop script expects.
  [ "$(cat "$ROOT/.runtime/launcher.pid")" = "$START" ]
  [ "$(tr '\0' ' ' <"/proc/$START/cmdline")" = "$ROOT/tools/launcher " ]
  [ "$(readlink "/proc/$START/cwd")" = "$ROOT" ]
  # Its output reaches both the console and start-wsl.log.
  log="$HOME_DIR/Velmarant-Studio/logs/start-wsl.log"
  grep -qF "nuvrastudio WSL-Start als $SERVICE_USER" "$log"
  grep -qF "Adresse: http://127.0.0.1:8787/" "$log"
  grep -qF "Adresse: http://127.0.0.1:8787/" "$FIXTURE/console.log"
  server="$(cat "$ROOT/.runtime/zivurerored-web.pid")"
  engine="$(cat "$ROOT/.runtime/acestep-api.pid")"
  grep -qx "HOME=$HOME_DIR/Velmarant-Studio/data/runtime-home" <(tr '\0' '\n' <"/proc/$server/environ")
  curl -fsS http://127.0.0.1:8787/api/health >/dev/null

  run -0 env ZIVURERORED_STOP_POLL_SECONDS=0.05 bash "$ROOT/tools/stop_wsl.sh" "$ROOT"
  [[ $output == *"Port 8787 hat keinen aktiven Listener mehr."* ]]
  [[ $output == *"Port 8001 hat keinen aktiven Listener mehr."* ]]
  wait_for_exit "$START"
  process_gone "$server"
  process_gone "$engine"
}

@test "binaries the service user may not execute run from copies, under the names the stop script knows" {
  chmod 0644 "$ROOT/tools/launcher" "$ROOT/app/main"
  start_distribution_side
  staged="$HOME_DIR/Velmarant-Studio/data/runtime-home/.cache/zivurerored/bin/$(cat "$ROOT/BUILD_ID.txt")"
  server="$(cat "$ROOT/.runtime/zivurerored-web.pid")"
  [ "$(readlink "/proc/$START/exe")" = "$staged/launcher" ]
  [ "$(tr '\0' ' ' <"/proc/$START/cmdline")" = "$ROOT/tools/launcher " ]
  [ "$(readlink "/proc/$server/exe")" = "$staged/main" ]
  [ "$(tr '\0' ' ' <"/proc/$server/cmdline")" = "$ROOT/app/main app.main:app --host 127.0.0.1 --port 8787 --workers 1 " ]
  curl -fsS http://127.0.0.1:8787/api/health >/dev/null

  run -0 env ZIVURERORED_STOP_POLL_SECONDS=0.05 bash "$ROOT/tools/stop_wsl.sh" "$ROOT"
  [[ $output == *"Fordere ordentliche Beendigung des ZivurErored-Supervisors (PID $START) an."* ]]
  wait_for_exit "$START"
  process_gone "$server"
}

@test "the studio server's self-check opens the database and reports in one line" {
  data="$FIXTURE/data"
  run -0 setpriv --reuid="$SERVICE_USER" --regid="$SERVICE_USER" --init-groups -- \
    env ZIVURERORED_PROJECT_ROOT="$ROOT" ZIVURERORED_DATA_DIR="$data" ZIVURERORED_LOG_DIR="$FIXTURE/logs" \
    "$ROOT/app/main" --self-check
  [[ $output == "ZivurErored "*" Selbsttest bestanden: Konfiguration und Bibliotheksdatenbank "*" sind in Ordnung." ]]
  [ "$(wc -l <<<"$output")" = 1 ]
  [ -z "$(ss -H -ltn "sport = :8787")" ]

  # A data directory that cannot be created fails the check.
  run -1 setpriv --reuid="$SERVICE_USER" --regid="$SERVICE_USER" --init-groups -- \
    env ZIVURERORED_PROJECT_ROOT="$ROOT" ZIVURERORED_DATA_DIR=/proc/zivur-data ZIVURERORED_LOG_DIR="$FIXTURE/logs" \
    "$ROOT/app/main" --self-check
  [[ $output == *"[FEHLER] "* ]]
}
