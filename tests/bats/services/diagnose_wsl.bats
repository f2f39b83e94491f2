#!/usr/bin/env bats
# tools/diagnose_wsl.sh as root against running services: the real studio server on 8787 and the
# stand-in engine on 8001, with the throw-away service user and a fixture project root. The
# interpreter is Debian's python3 (without PyTorch), the engine folder a fixture whose modules
# import cleanly.

# PIDS is filled by each test and read by its teardown; FIXTURE, ROOT and ENGINE come from
# make_fixture, output from run.
# shellcheck disable=SC2030,SC2031,SC2153,SC2154

bats_require_minimum_version 1.5.0
load services

setup_file() { services_setup_file; }
teardown_file() { services_teardown_file; }

setup() {
  skip_unless_prepared
  make_fixture
  PIDS=()
  cp "$REPO_ROOT/tools/start_wsl.sh" "$ROOT/tools/start_wsl.sh"
  cp "$ZIVUR_PRODUCT_DIR/requirements.txt" "$ROOT/requirements.txt"
  # The engine folder the diagnosis inspects: eight of the nine source files, as plain modules.
  DIAG_ENGINE="$FIXTURE/diag-engine"
  mkdir -p "$DIAG_ENGINE/acestep/api/http"
  for file in acestep/api_server.py acestep/api/server_cli.py acestep/api/http/release_task_route.py \
    acestep/handler.py acestep/inference.py acestep/llm_inference.py requirements-rocm.txt \
    requirements-rocm-linux.txt; do
    echo "VALUE = 1" >"$DIAG_ENGINE/$file"
  done
  # The engine's code is the service user's to change; it tells whose rights it was imported with.
  printf 'import os\nprint("engine imported with uid", os.getuid())\n' >"$DIAG_ENGINE/acestep/handler.py"
  chown -R "$SERVICE_USER:$SERVICE_USER" "$FIXTURE"
}

teardown() {
  [[ -n ${FIXTURE:-} ]] || return 0
  kill_recorded "${PIDS[@]}"
  wait_for_port_free 8787 || true
  wait_for_port_free 8001 || true
  remove_fixture
}

diagnose() {
  run env ZIVURERORED_SERVICE_HOME="$FIXTURE/home" ZIVURERORED_PYTHON="$FIXTURE/venv/bin/python" \
    ZIVURERORED_ENGINE_DIR="$DIAG_ENGINE" ZIVURERORED_LOG_DIR="$FIXTURE/logs" \
    ZIVURERORED_PROJECT_ROOT_B64="$(printf '%s' "$ROOT" | base64 -w0)" bash "$REPO_ROOT/tools/diagnose_wsl.sh"
}

@test "the diagnosis reports both listeners, their health answers, the files and the service logs" {
  echo "[2026-01-01T10:00:00+01:00] nuvrastudio WSL-Start als velmarant" >"$FIXTURE/logs/start-wsl.log"
  PIDS+=("$(start_engine)")
  PIDS+=("$(start_server)")

  diagnose
  [ "$status" -eq 0 ]
  while IFS= read -r expected; do
    [[ $output == *"$expected"* ]] || { echo "missing: $expected"; echo "$output"; false; }
  done <<EOF
Project root: $ROOT
================ Python / PyTorch / ACE-Step Imports ================
Python $(/usr/bin/python3 -c 'import platform; print(platform.python_version())')
engine imported with uid $(id -u "$SERVICE_USER")
ACE-Step API / Handler Import: OK
GPU-Zugriff im ZivurErored-Laufzeitkonto:
OK     acestep/api_server.py (10 bytes)
FEHLT  pyproject.toml
OK     app/main
OK     app/static/index.html
OK     tools/launcher
OK     tools/start_wsl.sh
OK     requirements.txt
--- http://127.0.0.1:8001/health
--- http://127.0.0.1:8787/api/status
--- $FIXTURE/logs/start-wsl.log ---
[2026-01-01T10:00:00+01:00] nuvrastudio WSL-Start als velmarant
EOF
  # Debian's interpreter has no PyTorch: the GPU check says so, both times.
  [ "$(grep -c '^IMPORT ERROR:' <<<"$output")" -eq 2 ]
  [ "$(grep -c "No module named 'torch'" <<<"$output")" -eq 2 ]
  # The listener lines of ss and the services' own answers.
  grep -qE '127\.0\.0\.1:8787[[:space:]]' <<<"$output"
  grep -qE '127\.0\.0\.1:8001[[:space:]]' <<<"$output"
  [[ $output != *"Keine nuvrastudio-Ports offen"* ]]
  health="$(sed -n '\#^--- http://127.0.0.1:8001/health$#{n;p}' <<<"$output")"
  [ "$health" = "$(curl -sS --max-time 4 http://127.0.0.1:8001/health | head -c 1200)" ]
  status_answer="$(sed -n '\#^--- http://127.0.0.1:8787/api/status$#{n;p}' <<<"$output")"
  [[ $status_answer == "{"* ]]
  [ "${#status_answer}" -le 1200 ]
}

@test "without services the ports section says that nothing listens and the probes fail within the limit" {
  diagnose
  [ "$status" -eq 0 ]
  [[ $output == *"Keine nuvrastudio-Ports offen"* ]]
  [[ $output == *"--- http://127.0.0.1:8001/health"$'\n'"curl: (7)"* ]]
  [[ $output == *"--- http://127.0.0.1:8787/api/status"$'\n'"curl: (7)"* ]]
}
