#!/usr/bin/env bats
# tools/start_wsl.sh with a stand-in supervisor, engine interpreter and server program in a
# temporary service home. The stand-in supervisor records its environment, working directory
# and program path, then exits with 0.

# Inner shells and stand-ins get single-quoted code; output comes from run.
# shellcheck disable=SC2016,SC2154

bats_require_minimum_version 1.5.0

SCRIPT="$BATS_TEST_DIRNAME/../../tools/start_wsl.sh"

setup() {
  # A folder other users can enter, for the test that runs the script as another user.
  WORK="$(mktemp -d /tmp/zivur-start.XXXXXX)"
  chmod 0755 "$WORK"
  HOME_DIR="$WORK/home"
  ROOT="$WORK/Projekt mit Blanks/Müller Ärger"
  RECORD="$WORK/record"
  mkdir -p "$ROOT/tools" "$ROOT/app" "$HOME_DIR/engine/ACE-Step-1.5" "$HOME_DIR/.venvs/velmarant/bin"
  cat >"$ROOT/tools/launcher" <<EOF
#!/usr/bin/env bash
{ echo "program=\$0"; echo "cwd=\$(pwd)"; env; } >"$RECORD"
echo "stand-in supervisor"
EOF
  chmod 0755 "$ROOT/tools/launcher"
  echo "1.1.5-test" >"$ROOT/BUILD_ID.txt"
  echo "soundfile>=0.12,<1" >"$ROOT/requirements.txt"
  cat >"$ROOT/app/main" <<EOF
#!/usr/bin/env bash
echo "server \$*" >>"$WORK/calls"
[[ \${FAKE_FAIL:-} != self-check ]] && echo "Selbsttest bestanden"
EOF
  chmod 0755 "$ROOT/app/main"
  # The engine interpreter: answers the version questions, fails at the step named in FAKE_FAIL.
  cat >"$HOME_DIR/.venvs/velmarant/bin/python" <<EOF
#!/usr/bin/env bash
echo "python \$*" >>"$WORK/calls"
version="\${FAKE_PY_VERSION:-3.11.2}"
case "\$*" in
  *"import torch"*) [[ \${FAKE_FAIL:-} != imports ]] || { echo "Der vorhandene PyTorch-Build ist kein ROCm/HIP-Build mehr." >&2; exit 1; }; echo "PyTorch 2.5.1+rocm6.2" ;;
  *"sys.exit(0 if"*) [[ \$version != 3.10* ]] ;;
  *print*) echo "\$version" ;;
  "-m pip install"*) [[ \${FAKE_FAIL:-} != install ]] || exit 2 ;;
  "-m pip check"*) [[ \${FAKE_FAIL:-} != check ]] || { echo "broken requirement"; exit 1; } ;;
esac
EOF
  chmod 0755 "$HOME_DIR/.venvs/velmarant/bin/python"
  LOG="$HOME_DIR/Velmarant-Studio/logs/start-wsl.log"
}

teardown() {
  rm -rf "$WORK"
}

# Runs the script with a clean environment plus the given assignments.
start() {
  env -i PATH="$PATH" ZIVURERORED_SERVICE_HOME="$HOME_DIR" "$@" bash "$SCRIPT"
}

b64() { printf '%s' "$1" | base64 -w0; }

recorded() { sed -n "s/^$1=//p" "$RECORD"; }

@test "the start environment is decoded byte for byte; the legacy root is honoured; no root gives 64" {
  run -0 start ZIVURERORED_PROJECT_ROOT_B64="$(b64 "$ROOT")" ZIVURERORED_WSL_DISTRO_B64="$(b64 "Velmarant ROCm")" \
    ZIVURERORED_WINDOWS_INSTALL_PATH_B64="$(b64 'C:\Users\Jürgen Groß\ZivurErored')" ZIVURERORED_HOST_OS_B64=
  [[ $output == *"stand-in supervisor"* ]]
  [ "$(recorded ZIVURERORED_PROJECT_ROOT)" = "$ROOT" ]
  [ "$(recorded ZIVURERORED_WSL_DISTRO)" = "Velmarant ROCm" ]
  [ "$(recorded ZIVURERORED_WINDOWS_INSTALL_PATH)" = 'C:\Users\Jürgen Groß\ZivurErored' ]
  [ "$(grep -c '^ZIVURERORED_HOST_OS=' "$RECORD")" = 0 ]
  [ "$(recorded cwd)" = "$ROOT" ]
  grep -q "Projektpfad: $ROOT" "$LOG"

  rm "$RECORD"
  run -0 start VELMARANT_PROJECT_ROOT="$ROOT"
  [ "$(recorded ZIVURERORED_PROJECT_ROOT)" = "$ROOT" ]

  run -64 --separate-stderr start VELMARANT_PROJECT_ROOT=
  [ "$stderr" = "FEHLER: ZivurErored-Projektpfad fehlt (ZIVURERORED_PROJECT_ROOT_B64)." ]
}

@test "an undecodable start value ends the start before the log is opened" {
  run -1 start ZIVURERORED_PROJECT_ROOT_B64='not base64!'
  [ ! -e "$LOG" ]
  [ ! -e "$RECORD" ]
}

@test "the service environment is exported before the supervisor takes over" {
  run -0 start ZIVURERORED_PROJECT_ROOT="$ROOT" PYTHONPATH=/opt/extra ZIVURERORED_EXTERNAL_BROWSER=1
  [[ $output == *"ROCm-Rechenmodus: bfloat16; ACE-Step-CPU-Offload im Leerlauf aktiv"* ]]
  [[ $output == *"Pythonpfad: $HOME_DIR/.venvs/velmarant/bin/python"* ]]
  [ "$(recorded program)" = "$ROOT/tools/launcher" ]
  while IFS='|' read -r name value; do
    [ "$(recorded "$name")" = "$value" ] || { echo "$name: $(recorded "$name") != $value"; false; }
  done <<EOF
HOME|$HOME_DIR/Velmarant-Studio/data/runtime-home
XDG_CACHE_HOME|$HOME_DIR/Velmarant-Studio/data/runtime-home/.cache
HF_HOME|$HOME_DIR/.cache/huggingface
PYTHONPATH|$ROOT:/opt/extra
ZIVURERORED_ENGINE_DIR|$HOME_DIR/engine/ACE-Step-1.5
ZIVURERORED_CACHE_DIR|$HOME_DIR/Velmarant-Studio/data/runtime-home/.cache/zivurerored
ZIVURERORED_EXTERNAL_BROWSER|1
HSA_OVERRIDE_GFX_VERSION|11.0.0
MIOPEN_USER_DB_PATH|$HOME_DIR/Velmarant-Studio/data/miopen/user-db
EOF
  [ -d "$HOME_DIR/Velmarant-Studio/data/runtime-home/.config/miopen/miopen-lockfiles" ]
  [ -d "$HOME_DIR/.cache/modelscope" ]
}

@test "the allocator setting keeps a given value, adopts the legacy one, else defaults; the legacy name goes" {
  while IFS='|' read -r current legacy expected; do
    args=(ZIVURERORED_PROJECT_ROOT="$ROOT")
    [[ -n $current ]] && args+=(PYTORCH_ALLOC_CONF="$current")
    [[ -n $legacy ]] && args+=(PYTORCH_CUDA_ALLOC_CONF="$legacy")
    run -0 start "${args[@]}"
    [ "$(recorded PYTORCH_ALLOC_CONF)" = "$expected" ]
    [ "$(grep -c '^PYTORCH_CUDA_ALLOC_CONF=' "$RECORD")" = 0 ]
  done <<'EOF'
||expandable_segments:True
|max_split_size_mb:128|max_split_size_mb:128
garbage_collection_threshold:0.6|max_split_size_mb:128|garbage_collection_threshold:0.6
EOF
}

@test "programs without execute permission run from copies in the runtime cache under their own names" {
  staged="$HOME_DIR/Velmarant-Studio/data/runtime-home/.cache/zivurerored/bin/1.1.5-test"
  run -0 start ZIVURERORED_PROJECT_ROOT="$ROOT"
  [ "$(recorded program)" = "$ROOT/tools/launcher" ]
  [ "$(recorded ZIVURERORED_SERVER_PROGRAM)" = "$ROOT/app/main" ]

  # The refresh's self-check needs the server program before the supervisor does.
  chmod 0644 "$ROOT/tools/launcher" "$ROOT/app/main"
  touch "$ROOT/APP_DEPENDENCIES_UPDATE_PENDING"
  run -0 start ZIVURERORED_PROJECT_ROOT="$ROOT"
  grep -qF -- "server --self-check" "$WORK/calls"
  [ "$(recorded program)" = "$staged/launcher" ]
  [ "$(recorded ZIVURERORED_SERVER_PROGRAM)" = "$staged/main" ]
  [ "$(recorded ZIVURERORED_PROJECT_ROOT)" = "$ROOT" ]
  [ ! -e "$ROOT/APP_DEPENDENCIES_UPDATE_PENDING" ]
}

@test "a failing refresh keeps the marker and starts nothing; a good one removes it and starts" {
  marker="$ROOT/APP_DEPENDENCIES_UPDATE_PENDING"
  while IFS='|' read -r version fail status text; do
    touch "$marker"
    rm -f "$RECORD"
    run -"$status" start ZIVURERORED_PROJECT_ROOT="$ROOT" FAKE_PY_VERSION="$version" FAKE_FAIL="$fail"
    [[ $output == *"$text"* ]]
    [[ $output == *"[FEHLER] start_wsl.sh abgebrochen (Exitcode $status), Zeile "* ]]
    [ "$(grep -c '^\[FEHLER\]' <<<"$output")" = 1 ]
    [ -e "$marker" ]
    [ ! -e "$RECORD" ]
  done <<'EOF'
3.10.12||1|Das Sicherheitsupdate benötigt Python 3.11 oder neuer. Die bestehende Umgebung wurde nicht verändert.
3.11.2|install|2|Python-Version für Sicherheitsupdate: 3.11.2
3.12.1|check|1|broken requirement
3.11.2|imports|1|Der vorhandene PyTorch-Build ist kein ROCm/HIP-Build mehr.
3.11.2|self-check|1|Python-Version für Sicherheitsupdate: 3.11.2
EOF

  rm -f "$WORK/calls"
  run -0 start ZIVURERORED_PROJECT_ROOT="$ROOT"
  [ ! -e "$marker" ]
  [ -e "$RECORD" ]
  [[ $output == *"ACE-Step API, Handler, ZivurErored und ROCm-PyTorch erfolgreich importiert."* ]]
  [[ $output == *"ZivurErored-/ACE-Step-Webabhängigkeiten erfolgreich aktualisiert; der ROCm-PyTorch-Stack blieb erhalten."* ]]
  grep -qF -- "python -m pip install --disable-pip-version-check --no-cache-dir --log $HOME_DIR/Velmarant-Studio/logs/app-dependencies-update.log -r $ROOT/requirements.txt" "$WORK/calls"
  grep -qF -- "server --self-check" "$WORK/calls"

  # Without the marker nothing is refreshed.
  rm -f "$WORK/calls"
  run -0 start ZIVURERORED_PROJECT_ROOT="$ROOT"
  [ ! -e "$WORK/calls" ]
}

@test "an unexpected failure is reported with its line and logged" {
  mkdir -p "$HOME_DIR/Velmarant-Studio"
  touch "$HOME_DIR/Velmarant-Studio/data"  # a file where the data directory belongs
  run -1 start ZIVURERORED_PROJECT_ROOT="$ROOT"
  line="$(grep -n '^mkdir -p -- "$RUNTIME_HOME"$' "$SCRIPT" | cut -d: -f1)"
  [[ $output == *"[FEHLER] start_wsl.sh abgebrochen (Exitcode 1), Zeile $line."* ]]
  grep -qF "[FEHLER] start_wsl.sh abgebrochen (Exitcode 1), Zeile $line." "$LOG"
  [ ! -e "$RECORD" ]
}

@test "a runtime home the service user cannot write ends the start with 73" {
  mkdir -p "$HOME_DIR/Velmarant-Studio/data/runtime-home"
  if [[ $EUID -eq 0 ]]; then
    # Root may write anywhere: run as another user, with the runtime home left to root.
    chown -R nobody "$WORK"
    chown root "$HOME_DIR/Velmarant-Studio/data/runtime-home"
    run -73 setpriv --reuid=nobody --regid=nogroup --clear-groups -- \
      env -i PATH="$PATH" ZIVURERORED_SERVICE_HOME="$HOME_DIR" ZIVURERORED_PROJECT_ROOT="$ROOT" bash "$SCRIPT"
    user=nobody
  else
    chmod 0555 "$HOME_DIR/Velmarant-Studio/data/runtime-home"
    run -73 start ZIVURERORED_PROJECT_ROOT="$ROOT"
    user="$(id -un)"
  fi
  [[ $output == *"FEHLER: Runtime-Home ist fuer $user nicht beschreibbar: $HOME_DIR/Velmarant-Studio/data/runtime-home"$'\n'"Bitte ZivurErored erneut ueber den Windows-Launcher starten; dieser repariert die Berechtigungen vor dem WSL-Start."* ]]
  [ ! -e "$RECORD" ]
}
