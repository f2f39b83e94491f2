#!/usr/bin/env bats
# tools/stop_wsl.sh against real processes: the real studio server and the stand-in engine run as
# the throw-away service user in sessions of their own, next to decoys that only look similar.
# Runs as root, like the Windows launcher's call.

# PIDS is filled by each test and read by its teardown, which bats runs in the same shell; ROOT,
# ENGINE and FIXTURE come from make_fixture, stderr from run; inner shells get single-quoted code.
# shellcheck disable=SC2016,SC2030,SC2031,SC2153,SC2154

bats_require_minimum_version 1.5.0
load services

STOP="$BATS_TEST_DIRNAME/../../../tools/stop_wsl.sh"

setup_file() { services_setup_file; }
teardown_file() { services_teardown_file; }

setup() {
  skip_unless_prepared
  make_fixture
  export ZIVURERORED_STOP_POLL_SECONDS=0.05
  PIDS=()
  rm -f "$STOP_LOG"
}

teardown() {
  [[ -n ${FIXTURE:-} ]] || return 0
  kill_recorded "${PIDS[@]}"
  wait_for_port_free 8787 || true
  wait_for_port_free 8001 || true
  remove_fixture
}

@test "a missing, relative or absent project root is refused with 1 or 64" {
  run -1 bash "$STOP"
  [[ $output == *"ZivurErored-Projektpfad fehlt"* ]]
  run -64 --separate-stderr bash "$STOP" relative/root
  [ "$stderr" = "Ungueltiger ZivurErored-Pfad: relative/root" ]
  run -64 --separate-stderr bash "$STOP" "$FIXTURE/missing"
  [ "$stderr" = "Ungueltiger ZivurErored-Pfad: $FIXTURE/missing" ]
}

@test "normal stop ends the verified services, keeps an unrelated pid-file process and cleans up" {
  server="$(start_server)"
  engine="$(start_engine)"
  sleep 600 &
  unrelated=$!
  PIDS+=("$server" "$engine" "$unrelated")
  echo "$server" >"$ROOT/.runtime/zivurerored-web.pid"
  echo "$unrelated" >"$ROOT/.runtime/launcher.pid"  # an id reused after a crash

  run -0 bash "$STOP" "$ROOT"
  [[ $output == *"Supervisor-PID-Datei ist veraltet oder gehoert nicht zu ZivurErored"* ]]
  [[ $output == *"Sende SIGTERM an die isolierte Prozessgruppe ZivurErored-Webserver (PID-Datei) (PGID $server)."* ]]
  # The engine had no pid file: it is found as the owner of its port.
  [[ $output == *"Sende SIGTERM an die isolierte Prozessgruppe ACE-Step-API (Port 8001) (PGID $engine)."* ]]
  [[ $output == *"Port 8787 hat keinen aktiven Listener mehr."* ]]
  [[ $output == *"Port 8001 hat keinen aktiven Listener mehr."* ]]
  process_gone "$server"
  process_gone "$engine"
  process_alive "$unrelated"
  [ ! -e "$ROOT/.runtime/zivurerored-web.pid" ]
  [ -e "$ROOT/.runtime/launcher.pid" ]  # its process is alive, so the file stays
  # Run as root, the missing log was created for the service user, who appends to it later.
  [ "$(stat -c %U "$STOP_LOG")" = "$SERVICE_USER" ]
  grep -q "Port 8001 hat keinen aktiven Listener mehr." "$STOP_LOG"
}

@test "service pid files naming unrelated live processes are stale: removed, and the ports decide" {
  server="$(start_server)"
  sleep 600 &
  unrelated=$!
  # Looks like the engine by its command line and folder, but runs as root and listens nowhere.
  (cd "$ENGINE" && exec setsid bash -c 'exec -a "$0" sleep 600' "python acestep/api_server.py") &
  lookalike=$!
  PIDS+=("$server" "$unrelated" "$lookalike")
  for _ in $(seq 50); do grep -q api_server "/proc/$lookalike/cmdline" && break; sleep 0.1; done
  echo "$unrelated" >"$ROOT/.runtime/zivurerored-web.pid"
  echo "$lookalike" >"$ROOT/.runtime/acestep-api.pid"

  run -0 bash "$STOP" "$ROOT"
  [[ $output == *"Ueberspringe ZivurErored-Webserver (PID-Datei): PID $unrelated passt nicht zum erwarteten ZivurErored-Prozess."* ]]
  [[ $output == *"PID-Datei $ROOT/.runtime/zivurerored-web.pid ist veraltet: PID $unrelated ist kein verifizierter ZivurErored-Prozess."* ]]
  [[ $output == *"Ueberspringe ACE-Step-API (PID-Datei): PID $lookalike gehoert UID '0' statt '$SERVICE_USER'"* ]]
  [[ $output == *"PID-Datei $ROOT/.runtime/acestep-api.pid ist veraltet: PID $lookalike ist kein verifizierter ZivurErored-Prozess."* ]]
  # The real server is still found through its port and stopped.
  [[ $output == *"Sende SIGTERM an die isolierte Prozessgruppe ZivurErored-Webserver (Port 8787) (PGID $server)."* ]]
  [[ $output == *"Port 8001 hat keinen aktiven Listener mehr."* ]]
  process_gone "$server"
  process_alive "$unrelated"
  process_alive "$lookalike"
  [ ! -e "$ROOT/.runtime/zivurerored-web.pid" ]
  [ ! -e "$ROOT/.runtime/acestep-api.pid" ]
  grep -q "acestep-api.pid ist veraltet" "$STOP_LOG"
}

@test "hard stop kills the verified services at once, found through their ports" {
  server="$(start_server)"
  engine="$(start_engine)"
  PIDS+=("$server" "$engine")
  # Only a number alone counts: blanks inside are not dropped to make one.
  echo "${engine:0:1} ${engine:1}" >"$ROOT/.runtime/acestep-api.pid"
  echo 1 >"$ROOT/.runtime/zivurerored-web.pid"

  run -0 bash "$STOP" "$ROOT" --force
  [[ $output == *"Gezielter Force-Stop: sende SIGKILL an den verifizierten Prozess ZivurErored-Webserver (Port 8787) (PID $server; PGID $server)."* ]]
  [[ $output == *"Gezielter Force-Stop: sende SIGKILL an den verifizierten Prozess ACE-Step-API (Port 8001) (PID $engine; PGID $engine)."* ]]
  [[ $output != *"SIGTERM"* ]]
  process_gone "$server"
  [ ! -e "$ROOT/.runtime/acestep-api.pid" ]
  [ ! -e "$ROOT/.runtime/zivurerored-web.pid" ]
}

@test "decoys with the signature but another working directory or user survive and fail the proof" {
  # A working directory whose name would forge a log line if written as it is.
  odd=$'elsewhere\n[2000-01-01T00:00:00+00:00] forged line'
  mkdir -p "$FIXTURE/$odd"
  chown "$SERVICE_USER" "$FIXTURE/$odd"
  other_cwd="$(start_listener 8787 "$ROOT/app/main app.main:app" "$FIXTURE/$odd" "$SERVICE_USER")"
  other_user="$(start_listener 8001 "python acestep/api_server.py" "$ENGINE" root)"
  PIDS+=("$other_cwd" "$other_user")

  run -5 bash "$STOP" "$ROOT" --force
  [[ $output == *"Ueberspringe ZivurErored-Webserver (Port 8787): PID $other_cwd hat ein unerwartetes Arbeitsverzeichnis ('$FIXTURE/elsewhere [2000-01-01T00:00:00+00:00] forged line')."* ]]
  [[ $output == *"Ueberspringe ACE-Step-API (Port 8001): PID $other_user gehoert UID '0' statt '$SERVICE_USER' (UID $(id -u "$SERVICE_USER"))."* ]]
  [[ $output == *"FEHLER: Listener PID $other_cwd auf Port 8787 konnte nicht sicher beendet werden."* ]]
  [[ $output == *"FEHLER: Port 8787 ist nach dem Stopp weiterhin belegt. Listener: LISTEN"*"pid=$other_cwd"* ]]
  [[ $output == *"ZivurErored-Dienste konnten nicht vollstaendig beendet werden."* ]]
  process_alive "$other_cwd"
  process_alive "$other_user"
  run -1 grep -q '^\[2000-01-01' "$STOP_LOG"
}

@test "a process that ends while it is being checked counts as stopped, without a stray message" {
  # A stand-in cat ends the process named in the pid file right after its state has been read,
  # where the script goes on to read its command line. Its parent reaps it at once.
  sh -c 'sleep 600 & echo $! >"$1"; wait' _ "$FIXTURE/target" &
  PIDS+=("$!")
  for _ in $(seq 50); do [[ -s $FIXTURE/target ]] && break; sleep 0.1; done
  target="$(cat "$FIXTURE/target")"
  echo "$target" >"$ROOT/.runtime/zivurerored-web.pid"
  mkdir "$FIXTURE/bin"
  cat >"$FIXTURE/bin/cat" <<EOF
#!/bin/bash
/bin/cat "\$@" || exit
if [[ \$1 == /proc/$target/stat ]]; then
  kill -KILL $target
  while [[ -e /proc/$target ]]; do sleep 0.05; done
fi
EOF
  chmod 0755 "$FIXTURE/bin/cat"

  run -0 env PATH="$FIXTURE/bin:$PATH" bash "$STOP" "$ROOT"
  [[ $output != *"No such file or directory"* ]]
  [[ $output != *"Ueberspringe"* ]]
  process_gone "$target"
  [ ! -e "$ROOT/.runtime/zivurerored-web.pid" ]
}

@test "a verified server that ignores SIGTERM is killed" {
  stubborn="$(start_listener 8787 "$ROOT/app/main app.main:app" "$ROOT" "$SERVICE_USER" ignore-term)"
  PIDS+=("$stubborn")
  run -0 bash "$STOP" "$ROOT"
  [[ $output == *"ZivurErored-Webserver (Port 8787) reagiert nicht auf SIGTERM; sende SIGKILL"* ]]
  process_gone "$stubborn"
}

@test "without ss and fuser no port counts as free" {
  mkdir "$FIXTURE/bin"
  for tool in bash cat date readlink tr awk ps id sleep seq head grep cut sort setpriv mkdir rm env sh; do
    ln -s "$(command -v "$tool")" "$FIXTURE/bin/$tool"
  done
  run -5 env PATH="$FIXTURE/bin" bash "$STOP" "$ROOT"
  [[ $output == *"FEHLER: Port 8787 kann nicht verlaesslich geprueft werden (ss/fuser fehlt oder lieferte einen Fehler)."* ]]
  [[ $output == *"FEHLER: Port 8787 ist nach dem Stopp weiterhin belegt. Listener: nicht ermittelbar."* ]]
}

@test "installer and ComfyUI pid files: first valid id counts, foreign users are never signalled" {
  lock="$SERVICE_HOME/.venvs/zivurerored-sfx/.zivurerored-moss-installing"
  comfy_pid_file="$SERVICE_HOME/Velmarant-Studio/data/comfyui.pid"
  as_service_user mkdir -p "$lock"
  # A live worker behind launcher.pid, but pid holds a dead id: only the first is used.
  (exec setsid setpriv --reuid="$SERVICE_USER" --regid="$SERVICE_USER" --init-groups -- \
    bash -c 'exec -a "$0" sleep 600' "$ROOT/tools/install_sfx_worker.sh") &
  worker=$!
  # A root process whose command line merely names ComfyUI's main file.
  (exec setsid bash -c 'exec -a "$0" sleep 600' "$SERVICE_HOME/ComfyUI/main.py") &
  editor=$!
  PIDS+=("$worker" "$editor")
  sleep 0.2
  echo 999999 >"$lock/pid"
  echo "$worker" >"$lock/launcher.pid"
  echo "$editor" >"$comfy_pid_file"

  run -5 bash "$STOP" "$ROOT" --force
  [[ $output == *"Ueberspringe ZivurErored-ComfyUI: PID $editor gehoert UID '0' statt '$SERVICE_USER'"* ]]
  process_alive "$worker"
  process_alive "$editor"
  [ -e "$comfy_pid_file" ]
  rm -rf "$SERVICE_HOME/.venvs" "$comfy_pid_file"
}

@test "as root the log is never written through a link" {
  target="$FIXTURE/root-owned.txt"
  echo "untouched" >"$target"
  chown root:root "$target"
  as_service_user ln -s "$target" "$STOP_LOG"
  run -0 bash "$STOP" "$ROOT"
  [[ $output == *"Port 8001 hat keinen aktiven Listener mehr."* ]]
  [ "$(cat "$target")" = "untouched" ]
  rm -f "$STOP_LOG"
}

@test "a stale supervisor pid file naming the caller never stops the caller" {
  # The caller looks exactly like this installation's supervisor and its id is in launcher.pid.
  run -0 setpriv --reuid="$SERVICE_USER" --regid="$SERVICE_USER" --init-groups -- bash -c '
    cd "$1" && echo "$$" > .runtime/launcher.pid && exec -a "$1/tools/launcher" bash -c "
      bash \"\$0/tools/stop_wsl.sh\" \"\$0\" --force; echo caller-still-alive" "$1"' _ "$ROOT"
  [[ $output == *"caller-still-alive"* ]]
}
