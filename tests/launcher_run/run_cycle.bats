#!/usr/bin/env bats
# The launcher's whole run on this machine, with real processes on a virtual X display (run under
# xvfb-run, as root): zivurerored-linux (the launcher's code on the platform for other systems)
# started inside a project root, the stand-ins of wsl.exe, powershell.exe and taskkill.exe
# (tests/standin_windows/System32), the real start_wsl.sh, supervisor, studio server and stop
# script, the stand-in engine, and Debian's chromium in app mode as the Edge app window. A run
# starts, waits for the studio's readiness, shows the studio, and ends when the window is closed
# or the studio's quit route is called; afterwards nothing of it may be left.
#
# ZIVUR_RUN_LOG_COPY, when set, names a file that receives the launcher log of each run (the
# developer command `make launcher-demo` shows it).

# PIDS is filled by each test and read by its teardown, which bats runs in the same shell.
# shellcheck disable=SC2030,SC2031,SC2153,SC2154

bats_require_minimum_version 1.5.0
load ../bats/services/services
# services.bash finds the repository from its own suites' folder, one level deeper than this one.
REPO_ROOT="$(cd "$BATS_TEST_DIRNAME/../.." && pwd)"

setup_file() { services_setup_file; }
teardown_file() { services_teardown_file; }

setup() {
  skip_unless_prepared
  [[ -n ${DISPLAY:-} ]] || skip "needs an X display (xvfb-run)"
  [[ -x ${ZIVUR_LAUNCHER:-} && -x ${ZIVUR_CLOSE_WINDOW:-} ]] || skip "the launcher and its test helper are not built"
  make_fixture
  PIDS=()
  HOME_DIR="$FIXTURE/home"
  mkdir -p "$HOME_DIR/engine" "$HOME_DIR/.venvs" "$ROOT/logs" "$FIXTURE/local/Microsoft/Edge/Application"
  mv "$ENGINE" "$HOME_DIR/engine/ACE-Step-1.5"
  mv "$FIXTURE/venv" "$HOME_DIR/.venvs/velmarant"
  cp "$REPO_ROOT/tools/start_wsl.sh" "$REPO_ROOT/tools/start_windows.ps1" "$ROOT/tools/"
  # The rest of a complete project tree, so that the launcher runs this tree as its own.
  for file in tools/install_wsl.sh tools/install_windows.ps1 tools/diagnose_windows.ps1 INSTALL_ZIVURERORED.cmd \
    START_ZIVURERORED.cmd DIAGNOSE_ZIVURERORED.cmd; do
    echo "# placeholder" >"$ROOT/$file"
  done
  cp "$ZIVUR_LAUNCHER" "$ROOT/zivurerored.exe"
  chown -R "$SERVICE_USER:$SERVICE_USER" "$FIXTURE"
  cat >"$FIXTURE/local/Microsoft/Edge/Application/msedge.exe" <<SCRIPT
#!/bin/sh
exec /usr/lib/chromium/chromium --no-sandbox --disable-gpu --disable-dev-shm-usage --password-store=basic "\$@" \
  2>>"$FIXTURE/edge.log"
SCRIPT
  chmod +x "$FIXTURE/local/Microsoft/Edge/Application/msedge.exe"
  export LOCALAPPDATA="$FIXTURE/local" TMPDIR="$FIXTURE"
  unset ProgramFiles 'ProgramFiles(x86)' SystemRoot 2>/dev/null || true
  # What the stand-ins need to know about this fixture; the launcher itself gets nothing of it.
  export ZIVUR_STANDIN_START=wsl ZIVURERORED_SERVICE_HOME="$HOME_DIR" ZIVURERORED_STOP_POLL_SECONDS=0.05
  export ZIVURERORED_ENGINE_DIR="$HOME_DIR/engine/ACE-Step-1.5"
  export ZIVUR_STANDIN_WSL_ENV="ZIVURERORED_SERVICE_HOME ZIVURERORED_STOP_POLL_SECONDS ZIVURERORED_ENGINE_DIR"
  LOG="$ROOT/logs/launcher-exe.log"
}

teardown() {
  [[ -n ${FIXTURE:-} ]] || return 0
  if [[ -n ${ZIVUR_RUN_LOG_COPY:-} && -f $LOG ]]; then
    { echo "=== $BATS_TEST_DESCRIPTION"; cat "$LOG"; } >>"$ZIVUR_RUN_LOG_COPY"
  fi
  for file in launcher.pid zivurerored-web.pid acestep-api.pid; do
    [[ -f $ROOT/.runtime/$file ]] && PIDS+=("$(cat "$ROOT/.runtime/$file")")
  done
  kill_recorded "${PIDS[@]}"
  local pid
  for pid in $(pgrep -f -- "$FIXTURE"); do kill -KILL "$pid" 2>/dev/null || true; done
  wait_for_port_free 8787 || true
  wait_for_port_free 8001 || true
  remove_fixture
}

# Waits (at most $2 seconds) until the launcher log has a line containing $1.
logged() {
  for _ in $(seq $(($2 * 10))); do
    grep -qF -- "$1" "$LOG" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "the launcher log has no line with '$1':" >&2
  cat "$LOG" >&2
  echo "--- app window (chromium) output:" >&2
  tail -n 20 "$FIXTURE/edge.log" >&2 2>/dev/null || true
  return 1
}

# Asserts that the launcher log holds these texts, each in a later line than the one before.
logged_in_order() {
  local line=0 text found
  for text in "$@"; do
    found="$(tail -n "+$((line + 1))" "$LOG" | grep -nF -m1 -- "$text" | cut -d: -f1)"
    [[ -n $found ]] || { echo "missing or out of order: $text" >&2; cat "$LOG" >&2; return 1; }
    line=$((line + found))
  done
}

# start_launcher [answer...]: the answers are typed, one a line, into the message boxes (which the
# platform for other systems shows on the terminal); without any, a box gets no answer.
start_launcher() {
  if [[ $# -gt 0 ]]; then printf '%s\n' "$@" >"$FIXTURE/answers"; else : >"$FIXTURE/answers"; fi
  (cd "$FIXTURE" && exec "$ROOT/zivurerored.exe" --system-folder "$REPO_ROOT/tests/standin_windows/System32" \
    <"$FIXTURE/answers" >"$FIXTURE/launcher.out" 2>&1) &
  LAUNCHER_PID=$!
  PIDS+=("$LAUNCHER_PID")
}

# The launcher has ended with exit code 0 (within $1 seconds), and nothing of the run is left: no
# listener on either port and no process whose command line or working directory lies in the
# fixture.
assert_ended_and_nothing_left() {
  local status=0
  timeout "$1" tail --pid="$LAUNCHER_PID" -f /dev/null || { echo "the launcher still runs" >&2; cat "$LOG" >&2; return 1; }
  wait "$LAUNCHER_PID" || status=$?
  [ "$status" -eq 0 ]
  [ -z "$(ss -H -ltn 'sport = :8787')" ]
  [ -z "$(ss -H -ltn 'sport = :8001')" ]
  local pid left=()
  for pid in $(pgrep -f -- "$FIXTURE"); do left+=("$pid"); done
  for pid in /proc/[0-9]*; do
    [[ $(readlink "$pid/cwd" 2>/dev/null) == "$ROOT"* ]] && left+=("${pid#/proc/}")
  done
  if [[ ${#left[@]} -gt 0 ]]; then
    ps -o pid,pgid,user,stat,args -p "$(IFS=,; echo "${left[*]}")" >&2 || true
    return 1
  fi
}

ready_line="ZivurErored, Bibliothek und ACE-Step sind per Windows-Loopback bereit; Startseite leitet zum Studio weiter."

# The start of every run, in order, as the launcher logs it.
start_lines() {
  printf '%s\n' "gestartet; Windows-GUI-/Edge-App-Modus; Programmordner=$ROOT" \
    "Windows-Dienststart verborgen ausgefuehrt: $ROOT/tools/start_windows.ps1" \
    "Lokale Startseite geoeffnet; sie wartet auf die echte Bereitschaft von Datenbank und ACE-Step." \
    "Sichtbares ZivurErored-Edge-App-Fenster wurde bestaetigt." \
    "Startfreigabe erteilt: ZivurErored " \
    "$ready_line"
}

@test "closing the studio window ends the run with a normal stop and both ports closed" {
  start_launcher
  logged "$ready_line" 120
  # The start page has moved on to the studio: its window title comes from the studio page now.
  sleep 3
  run "$ZIVUR_CLOSE_WINDOW"
  [ "$status" -eq 0 ]
  assert_ended_and_nothing_left 120
  mapfile -t start < <(start_lines)
  logged_in_order "${start[@]}" \
    "Das dedizierte ZivurErored-Fenster ist geschlossen; starte die kontrollierte Prozessbeendigung." \
    "Sichtbares ZivurErored-App-Fenster geschlossen; WSL-Beendigung angefordert." \
    "Fordere ordentliche Beendigung des ZivurErored-Supervisors" \
    "WSL-Stoppskript und Windows-Loopback-Pruefung bestaetigen: Ports 8787/8001" \
    "ZivurErored-Webserver-Port 8787 ist geschlossen." \
    "PowerShell-Startprozess nach App-Schliessung ordnungsgemaess beendet."
  run ! grep -qF "Beenden-Schaltfläche" "$LOG"
  run ! grep -qF "FEHLER" "$LOG"
}

@test "the studio's quit route ends the run with a hard stop and no dialog" {
  start_launcher
  logged "$ready_line" 120
  local jar="$FIXTURE/cookies"
  curl -fsS -c "$jar" -H 'Content-Type: application/json' \
    -d '{"username":"anna","display_name":"Anna","password":"zwoelf-Zeich"}' \
    http://127.0.0.1:8787/api/auth/register >/dev/null
  curl -fsS -b "$jar" -X POST -H 'Content-Type: application/json' -d '{}' http://127.0.0.1:8787/api/app/quit >/dev/null
  assert_ended_and_nothing_left 120
  mapfile -t start < <(start_lines)
  logged_in_order "${start[@]}" \
    "Beenden wurde angefordert; schließe das ZivurErored-App-Fenster und dessen dediziertes Browser-Profil." \
    "Sichtbares ZivurErored-App-Fenster geschlossen; WSL-Beendigung angefordert." \
    "Beenden-Schaltfläche: schneller, harter Stopp ausschließlich der verifizierten Studio-Prozesse." \
    "Gezielter Force-Stop" \
    "ZivurErored-Webserver-Port 8787 ist geschlossen." \
    "PowerShell-Startprozess nach App-Schliessung ordnungsgemaess beendet."
  [ ! -e "$ROOT/.runtime/force-stop.request" ]
  [ ! -e "$ROOT/.runtime/quit.request" ]
  # No dialog: the platform for other systems writes message boxes to standard error.
  run ! grep -qF "ZivurErored konnte nicht" "$FIXTURE/launcher.out"
}

@test "a first start asks, runs the setup hidden, finds the new distribution and starts the studio" {
  # The files the setup hands on to, which the run fixture does not need otherwise.
  cp "$ZIVUR_PRODUCT_DIR/requirements.txt" "$ROOT/requirements.txt"
  cp "$REPO_ROOT/tools/extract_acestep" "$ROOT/tools/extract_acestep"
  export ZIVUR_STANDIN_DISTRO_REGISTRY="$FIXTURE/distribution-registered"
  start_launcher j
  logged "$ready_line" 150
  [ -e "$ZIVUR_STANDIN_DISTRO_REGISTRY" ]
  sleep 3
  run "$ZIVUR_CLOSE_WINDOW"
  [ "$status" -eq 0 ]
  assert_ended_and_nothing_left 120
  mapfile -t start < <(start_lines)
  logged_in_order "${start[0]}" \
    "WSL-Distro-Abfrage 7/7 war erfolgreich, aber 'Velmarant-ROCm' wurde noch nicht gemeldet." \
    "Ersteinrichtung aus ZivurErored.exe verborgen gestartet; Ausgabe: $ROOT/logs/setup-cmd.log" \
    "Windows-Installer wurde erfolgreich beendet." \
    "Ersteinrichtung erfolgreich; fahre mit dem normalen Studio-Start fort." \
    "${start[@]:1}" \
    "PowerShell-Startprozess nach App-Schliessung ordnungsgemaess beendet."
  grep -qF "== ZivurErored erstmals einrichten ==" "$FIXTURE/launcher.out"
  grep -qxF "INSTALLATION ERFOLGREICH ABGESCHLOSSEN." "$ROOT/logs/setup-cmd.log"
  run ! grep -qF "FEHLER" "$LOG"
}
