#!/usr/bin/env bats
# tools/diagnose_wsl.sh on a machine without the distribution's tools: a PATH holding only the basic
# commands (and, where a test says so, a stand-in rocminfo), a temporary service home and log
# folder. The run with the real services is in services/diagnose_wsl.bats.

# Stand-ins get single-quoted code; output comes from run.
# shellcheck disable=SC2016,SC2154

bats_require_minimum_version 1.5.0

SCRIPT="$BATS_TEST_DIRNAME/../../tools/diagnose_wsl.sh"

setup() {
  WORK="$BATS_TEST_TMPDIR"
  HOME_DIR="$WORK/home"
  LOGS="$HOME_DIR/Velmarant-Studio/logs"
  ROOT="$WORK/Projekt Ä"
  BIN="$WORK/bin"
  mkdir -p "$BIN" "$ROOT/app/static" "$ROOT/tools"
  local tool
  for tool in bash date id uname cat ls grep head tail stat base64 dd tee env; do
    ln -s "$(command -v "$tool")" "$BIN/$tool"
  done
}

diagnose() {
  run env -i PATH="$BIN" ZIVURERORED_SERVICE_HOME="$HOME_DIR" \
    ZIVURERORED_PROJECT_ROOT_B64="$(printf '%s' "$ROOT" | base64 -w0)" "$@" bash "$SCRIPT"
}

@test "every section is reported, and missing tools and files give their own lines" {
  echo "fastapi" >"$ROOT/requirements.txt"
  : >"$ROOT/app/static/index.html"
  diagnose
  [ "$status" -eq 0 ]
  while IFS= read -r expected; do
    [[ $output == *"$expected"* ]] || { echo "missing: $expected"; echo "$output"; false; }
  done <<EOF
================ ZIVURERORED WSL DIAGNOSE 20
Project root: $ROOT
Linux user: $(id -un) (uid $(id -u))
================ OS / WSL ================
WSL_INTEROP=nicht gesetzt
================ Hardware / Speicher ================
FEHLT: free
FEHLT: df
================ WSL GPU Device ================
================ ROCm / rocminfo ================
rocminfo nicht installiert
================ Python / PyTorch / ACE-Step Imports ================
zivurerored-Python fehlt: $HOME_DIR/.venvs/velmarant/bin/python
================ ACE-Step Source Integrity ================
FEHLT  acestep/api_server.py
FEHLT  pyproject.toml
================ Projektdateien ================
OK     requirements.txt
FEHLT  app/static/index.html
FEHLT  app/main
FEHLT  tools/launcher
================ Ports / HTTP Health ================
FEHLT: ss
--- http://127.0.0.1:8001/health
--- http://127.0.0.1:8787/api/status
FEHLT: curl
================ Letzte Logauszuege ================
Noch kein WSL-Logordner vorhanden: $LOGS
EOF
  # A section header is an empty line and the title between two runs of 16 '='.
  [ "$(grep -B1 -xF "================ WSL GPU Device ================" <<<"$output" | head -n1)" = "" ]
}

@test "rocminfo runs with the ROCm variables for WSL and only its device lines are kept" {
  cat >"$BIN/rocminfo" <<'EOF'
#!/bin/bash
echo "ROCk module is loaded"
echo "  Name:                    gfx1100 dxg=$HSA_ENABLE_DXG_DETECTION gfx=$HSA_OVERRIDE_GFX_VERSION"
echo "  Uuid:                    GPU-XX"
echo "  Marketing Name:          AMD Radeon RX 7900 XTX"
echo "  Vendor Name:             AMD"
for i in $(seq 100); do echo "  Name:                    amdgcn-amd-amdhsa--gfx1100 #$i"; done
EOF
  chmod 0755 "$BIN/rocminfo"
  ln -s "$(command -v seq)" "$BIN/seq"
  diagnose
  [ "$status" -eq 0 ]
  [[ $output == *"Name:                    gfx1100 dxg=1 gfx=11.0.0"* ]]
  [[ $output == *"Marketing Name:          AMD Radeon RX 7900 XTX"* ]]
  [[ $output != *"Uuid:"* && $output != *"ROCk module"* ]]
  # At most 80 lines: three device lines, then 77 of the list.
  [[ $output == *"gfx1100 #77"* && $output != *"gfx1100 #78"* ]]
}

@test "the last 100 lines of each log are shown, links are not followed, and a copy goes to the output file" {
  mkdir -p "$LOGS"
  for i in $(seq 150); do echo "start line $i"; done >"$LOGS/start-wsl.log"
  printf 'root:geheim\n' >"$WORK/secret"
  chmod 0600 "$WORK/secret"
  ln -s "$WORK/secret" "$LOGS/acestep-api.log"
  diagnose ZIVURERORED_DIAG_OUTPUT="$WORK/diagnose.txt"
  [ "$status" -eq 0 ]
  [[ $output == *"--- $LOGS/start-wsl.log ---"* ]]
  [[ $output == *"start line 51"$'\n'* && $output == *"start line 150"* ]]
  [[ $output != *"start line 50"$'\n'* ]]
  [[ $output == *"--- $LOGS/acestep-api.log ---"$'\n'"FEHLT/LEER: $LOGS/acestep-api.log"* ]]
  [[ $output != *geheim* ]]
  [ "$(cat "$WORK/diagnose.txt")" = "$output" ]

  # The former name of the output setting.
  diagnose VELMARANT_DIAG_OUTPUT="$WORK/legacy.txt"
  [[ $(cat "$WORK/legacy.txt") == *"Letzte Logauszuege"* ]]
}
