#!/usr/bin/env bats
# The ComfyUI installer and starter (tools/install_comfyui.sh, tools/start_comfyui.sh) in a
# sandbox: stand-ins for the engine interpreter, the ComfyUI environment's interpreter (pip, the
# probes, ComfyUI's main.py) and git, on a PATH that holds only them and the basic tools, so that
# "git missing" can be arranged. The environment interpreter's port probe answers when the file
# `answering` exists; the stand-in ComfyUI creates it once it "listens".

# Stand-ins get single-quoted code; output and stderr come from run.
# shellcheck disable=SC2016,SC2154

bats_require_minimum_version 1.5.0

REPO_TOOLS="$BATS_TEST_DIRNAME/../../tools"

setup() {
  WORK="$(mktemp -d /tmp/zivur-comfyui.XXXXXX)"
  mkdir -p "$WORK/bin" "$WORK/sysbin" "$WORK/engine/bin" "$WORK/data" "$WORK/logs"
  local tool
  for tool in bash env cat cp mkdir dirname date mv rm tr head tail grep sleep setsid nohup printf touch ls sed; do
    ln -s "$(command -v "$tool")" "$WORK/sysbin/$tool"
  done
  export WORK
  COMFY="$WORK/home/ComfyUI"
  VENV="$WORK/home/.venvs/zivurerored-comfyui"
  STATE="$WORK/data/comfyui-install.json"
  LOG="$WORK/logs/comfyui-install.log"
  PIDFILE="$WORK/data/comfyui.pid"
  START_LOG="$WORK/logs/comfyui.log"

  # ComfyUI's requirements as the stand-in git checks them out.
  cat >"$WORK/requirements.txt" <<'EOF'
torch
torchvision>=0.2
Torch ; python_version < "3.13"
torch @ https://download.example/torch-2.5.1.whl
  TORCHVISION
torch;sys_platform == "linux"
TorchVision@https://download.example/torchvision-0.20.1.whl
torchaudio
torchsde>=0.2.6
torchvision-extra==1.0
# comment

numpy>=1.25.0
transformers>=4.37.2
EOF

  cat >"$WORK/bin/git" <<'EOF'
#!/usr/bin/env bash
echo "git $*" >>"$WORK/calls"
[[ $1 == clone ]] || exit 1
target="${!#}"
mkdir -p "$target"
echo "print('ComfyUI')" >"$target/main.py"
cp "$WORK/requirements.txt" "$target/requirements.txt"
EOF

  # The engine interpreter: its PyTorch probe (mode file probe-mode) and venv creation.
  cat >"$WORK/engine/bin/python" <<'EOF'
#!/usr/bin/env bash
echo "engine-python $*" >>"$WORK/calls"
if [[ $1 == - ]]; then
  cat >/dev/null
  case "$(cat "$WORK/probe-mode" 2>/dev/null)" in
    cuda) echo "Das aktive PyTorch ist kein ROCm-Build; Abbruch ohne Änderungen." >&2; exit 1 ;;
    *) echo "2.5.1+rocm6.2|0.20.1+rocm6.2|6.2.41133|AMD Radeon RX 7900 XTX" ;;
  esac
elif [[ $1 == -m && $2 == venv ]]; then
  mkdir -p "${!#}/bin"
  cp "$WORK/venv-python" "${!#}/bin/python"
elif [[ $1 == -c ]]; then
  echo "$WORK/engine/lib/site-packages"
fi
EOF

  # The ComfyUI environment's interpreter: pip, the post-install guard, the port probe and main.py.
  cat >"$WORK/venv-python" <<'EOF'
#!/usr/bin/env bash
case "$1" in
  -m)
    echo "venv-python $*" >>"$WORK/calls"
    if [[ $3 == install ]]; then
      while [[ $# -gt 0 ]]; do
        [[ $1 == -r ]] && cp "$2" "$WORK/pip-installed"
        shift
      done
    fi
    ;;
  -)
    cat >/dev/null
    echo "ROCm-PyTorch unverändert und GPU weiter verfügbar: AMD Radeon RX 7900 XTX"
    ;;
  -c)
    if [[ $2 == *getsitepackages* ]]; then
      echo "${0%/bin/python}/lib/site-packages"
      exit 0
    fi
    echo "probe $3" >>"$WORK/probes"
    [[ -e $WORK/answering ]]
    ;;
  *)
    echo "comfyui $*" >>"$WORK/calls"
    echo "comfyui pid $$ in session $(cut -d " " -f 6 /proc/$$/stat)" >>"$WORK/comfyui-started"
    case "$(cat "$WORK/comfyui-mode" 2>/dev/null)" in
      crash) echo "Traceback: no GPU found"; exit 3 ;;
      *) sleep 1; touch "$WORK/answering"; sleep 600 & wait ;;
    esac
    ;;
esac
EOF
  chmod 0755 "$WORK/bin/git" "$WORK/engine/bin/python" "$WORK/venv-python"
}

teardown() {
  if [[ -f $PIDFILE ]]; then
    kill -KILL -- "-$(cat "$PIDFILE")" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}

install_env() {
  env -i PATH="$WORK/bin:$WORK/sysbin" WORK="$WORK" \
    ZIVURERORED_COMFYUI_DIR="$COMFY" ZIVURERORED_COMFYUI_VENV="$VENV" ZIVURERORED_PYTHON="$WORK/engine/bin/python" \
    ZIVURERORED_COMFYUI_STATE="$STATE" ZIVURERORED_COMFYUI_LOG="$LOG" ZIVURERORED_COMFYUI_REPOSITORY="file:///comfyui.git" \
    "$@"
}

installer() {
  install_env bash "$REPO_TOOLS/install_comfyui.sh"
}

starter() {
  env -i PATH="$WORK/bin:$WORK/sysbin:/usr/bin:/bin" WORK="$WORK" \
    ZIVURERORED_COMFYUI_DIR="$COMFY" ZIVURERORED_COMFYUI_VENV="$VENV" \
    ZIVURERORED_COMFYUI_PID="$PIDFILE" ZIVURERORED_COMFYUI_LOG="$START_LOG" \
    bash "$REPO_TOOLS/start_comfyui.sh"
}

field() {
  /usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1], encoding="utf-8"))[sys.argv[2]])' "$1" "$2"
}

# A finished installation as the starter expects it.
installed() {
  mkdir -p "$COMFY" "$VENV/bin"
  echo "print('ComfyUI')" >"$COMFY/main.py"
  cp "$WORK/venv-python" "$VENV/bin/python"
}

@test "a fresh install clones, filters PyTorch out of the requirements and pins it" {
  run installer
  [ "$status" -eq 0 ]
  [ -f "$COMFY/main.py" ]
  # Nothing of the staging folder is left beside the checkout.
  [ -z "$(ls -d "$COMFY".zivurerored-installing-* 2>/dev/null)" ]
  [ "$(cat "$VENV/zivurerored-requirements.txt")" = 'torchaudio
torchsde>=0.2.6
torchvision-extra==1.0
numpy>=1.25.0
transformers>=4.37.2' ]
  cmp "$VENV/zivurerored-requirements.txt" "$WORK/pip-installed"
  [ "$(cat "$VENV/zivurerored-torch-constraints.txt")" = 'torch==2.5.1+rocm6.2
torchvision==0.20.1+rocm6.2' ]
  for line in 'torch' 'torchvision>=0.2' 'Torch ; python_version < "3.13"' 'torch @ https://download.example/torch-2.5.1.whl' \
    '  TORCHVISION' 'torch;sys_platform == "linux"' 'TorchVision@https://download.example/torchvision-0.20.1.whl'; do
    grep -qxF "Ueberspringe GPU-Basis-Abhängigkeit (bereits vorhanden): $line" "$LOG"
  done
  [ "$(grep -c Ueberspringe "$LOG")" -eq 7 ]
  grep -qF "venv-python -m pip install --disable-pip-version-check --no-warn-script-location --upgrade-strategy only-if-needed -c $VENV/zivurerored-torch-constraints.txt -r $VENV/zivurerored-requirements.txt" "$WORK/calls"
  grep -qxF "engine-python -m venv $VENV" "$WORK/calls"
  [ "$(cat "$VENV/.zivurerored-comfyui-ready")" = "ComfyUI=$COMFY
PYTHON=$VENV/bin/python
TORCH=2.5.1+rocm6.2
TORCHVISION=0.20.1+rocm6.2
ROCM=6.2.41133" ]
  grep -qxF "Verwende vorhandenes PyTorch 2.5.1+rocm6.2 / torchvision 0.20.1+rocm6.2 / ROCm 6.2.41133 (AMD Radeon RX 7900 XTX)." "$LOG"
  grep -qxF "ComfyUI-Installation erfolgreich abgeschlossen." "$LOG"
  [ "$(field "$STATE" state)" = installed ]
  [ "$(field "$STATE" pid)" = 0 ]
  [[ "$(field "$STATE" updated_at)" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}\.[0-9]{6}[+-][0-9]{2}:[0-9]{2}$ ]]
  # The document is indented by two blanks and keeps umlauts as they are.
  grep -qF '  "detail": "ComfyUI wurde in einer isolierten Umgebung installiert. Das Flux.2-Modell und ein API-Workflow müssen separat und optional eingerichtet werden.",' "$STATE"
  # No temporary state document is left behind.
  [ "$(ls -A "$WORK/data")" = comfyui-install.json ]
}

@test "the ComfyUI environment, made by the engine environment's interpreter, imports the engine's PyTorch" {
  # Real environments of the distribution's Python: the engine environment holds stand-in PyTorch
  # and torchvision packages that only it has.
  /usr/bin/python3 -m venv --without-pip "$WORK/engine-env"
  local engine_site
  engine_site="$("$WORK/engine-env/bin/python" -c 'import site; print(site.getsitepackages()[0])')"
  mkdir -p "$engine_site/torch" "$engine_site/torchvision" "$COMFY"
  cat >"$engine_site/torch/__init__.py" <<'EOF'
__version__ = "2.5.1+rocm6.2"
class version:
    hip = "6.2.41133"
class cuda:
    is_available = staticmethod(lambda: True)
    get_device_name = staticmethod(lambda index: "AMD Radeon RX 7900 XTX")
EOF
  echo '__version__ = "0.20.1+rocm6.2"' >"$engine_site/torchvision/__init__.py"
  echo "print('ComfyUI')" >"$COMFY/main.py"
  printf 'torch\ntorchvision\n' >"$COMFY/requirements.txt"

  run install_env ZIVURERORED_PYTHON="$WORK/engine-env/bin/python" bash "$REPO_TOOLS/install_comfyui.sh"
  [ "$status" -eq 0 ] || { cat "$LOG"; return 1; }
  grep -qxF "ROCm-PyTorch unverändert und GPU weiter verfügbar: AMD Radeon RX 7900 XTX" "$LOG"
  [ "$("$VENV/bin/python" -c 'import torch, torchvision; print(torch.__file__, torchvision.__file__)')" = \
    "$engine_site/torch/__init__.py $engine_site/torchvision/__init__.py" ]
}

@test "a re-run keeps an existing checkout and its local changes" {
  mkdir -p "$COMFY"
  echo "print('patched by the user')" >"$COMFY/main.py"
  printf 'torch\nnumpy\n' >"$COMFY/requirements.txt"
  echo "mine" >"$COMFY/extra_model_paths.yaml"
  run installer
  [ "$status" -eq 0 ]
  run ! grep -q '^git ' "$WORK/calls"
  [ "$(cat "$COMFY/main.py")" = "print('patched by the user')" ]
  [ "$(cat "$COMFY/extra_model_paths.yaml")" = mine ]
  grep -qxF "ComfyUI-Quellverzeichnis existiert bereits; vorhandene Dateien und Git-Änderungen bleiben unangetastet." "$LOG"
  [ "$(cat "$WORK/pip-installed")" = numpy ]
}

@test "the installer's own refusals end with their exit codes and leave the state document as it is" {
  # Each case: what the sandbox lacks or holds, the exit code and the line in the log.
  local case_name
  for case_name in no-python no-git foreign-folder staging; do
    rm -rf "${WORK:?}/home" "$STATE" "$LOG"
    local runner=(bash "$REPO_TOOLS/install_comfyui.sh") code line
    case $case_name in
      no-python)
        mv "$WORK/engine/bin/python" "$WORK/engine/python.away"
        code=20 line="FEHLER: Das bestehende ZivurErored-Python wurde nicht gefunden: $WORK/engine/bin/python" ;;
      no-git)
        mv "$WORK/engine/python.away" "$WORK/engine/bin/python"
        mv "$WORK/bin/git" "$WORK/git.away"
        code=21 line="FEHLER: Git fehlt. Bitte Git in der WSL-Distribution installieren und erneut versuchen." ;;
      foreign-folder)
        mv "$WORK/git.away" "$WORK/bin/git"
        mkdir -p "$COMFY"
        echo keep >"$COMFY/notes.txt"
        code=22 line="FEHLER: Zielordner existiert, enthält aber kein ComfyUI main.py. Er wird aus Sicherheitsgründen nicht überschrieben: $COMFY" ;;
      staging)
        # The staging folder is named after the installer's pid: exec keeps the pid of the shell
        # that made the folder.
        mkdir -p "$WORK/home"
        runner=(bash -c 'mkdir "$0.zivurerored-installing-$$" && exec bash "$1"' "$COMFY" "$REPO_TOOLS/install_comfyui.sh")
        code=23 line="FEHLER: Installations-Stagingordner existiert bereits: $COMFY.zivurerored-installing-" ;;
    esac
    run install_env "${runner[@]}"
    [ "$status" -eq "$code" ] || { echo "$case_name: exit $status"; cat "$LOG"; return 1; }
    grep -qF "$line" "$LOG" || { echo "$case_name"; cat "$LOG"; return 1; }
    [ "$(field "$STATE" state)" = installing ]
    [ "$(field "$STATE" detail)" = "Prüfe die vorhandene AMD-ROCm-PyTorch-Umgebung." ]
    [ "$(field "$STATE" pid)" -gt 1 ]
    if [[ $case_name == foreign-folder ]]; then
      [ "$(cat "$COMFY/notes.txt")" = keep ]
      [ ! -e "$COMFY/main.py" ]
    fi
  done
}

@test "an unexpected failure is recorded as failed by the error trap" {
  echo cuda >"$WORK/probe-mode"
  run installer
  [ "$status" -eq 1 ]
  grep -qxF "Das aktive PyTorch ist kein ROCm-Build; Abbruch ohne Änderungen." "$LOG"
  grep -qE '^\[FEHLER\] ComfyUI-Installation abgebrochen, Exitcode 1, Zeile [0-9]+\.$' "$LOG"
  [ "$(field "$STATE" state)" = failed ]
  [ "$(field "$STATE" pid)" = 0 ]
  [ "$(field "$STATE" detail)" = "ComfyUI-Einrichtung fehlgeschlagen (Exitcode 1). Das vorhandene ACE-Step-/ROCm-System wurde nicht verändert." ]
  [ ! -e "$COMFY" ]
  [ ! -e "$VENV/.zivurerored-comfyui-ready" ]
}

@test "the starter refuses an incomplete installation" {
  mkdir -p "$COMFY"
  echo "print('ComfyUI')" >"$COMFY/main.py"
  run --separate-stderr starter
  [ "$status" -eq 20 ]
  [ "$stderr" = "ComfyUI ist nicht vollständig installiert." ]
}

@test "a ComfyUI answering on the port is left alone and no pid file is written" {
  installed
  touch "$WORK/answering"
  run starter
  [ "$status" -eq 0 ]
  [ "$output" = "Port 8188 wird bereits von einem erreichbaren ComfyUI-Dienst verwendet; vorhandener Dienst bleibt unangetastet." ]
  grep -qxF "probe http://127.0.0.1:8188/system_stats" "$WORK/probes"
  [ ! -e "$PIDFILE" ]
  [ ! -e "$WORK/comfyui-started" ]
}

@test "a stale pid file is removed, ComfyUI starts detached and the next start finds it running" {
  installed
  bash -c 'exit 0' &
  local dead=$!
  wait "$dead" || true
  echo "$dead" >"$PIDFILE"
  run starter
  [ "$status" -eq 0 ]
  local pid
  pid="$(cat "$PIDFILE")"
  [ "$pid" != "$dead" ]
  [ "$output" = "ComfyUI ist erreichbar (PID $pid)." ]
  grep -qxF "comfyui $COMFY/main.py --listen 127.0.0.1 --port 8188" "$WORK/calls"
  # ComfyUI leads a session of its own, so the stop script's group signal reaches all of it.
  grep -qxF "comfyui pid $pid in session $pid" "$WORK/comfyui-started"
  tr '\0' '\n' <"/proc/$pid/environ" | grep -qxF HSA_OVERRIDE_GFX_VERSION=11.0.0
  tr '\0' '\n' <"/proc/$pid/environ" | grep -qxF HSA_ENABLE_DXG_DETECTION=1

  run starter
  [ "$status" -eq 0 ]
  [ "$output" = "ComfyUI läuft bereits (PID $pid)." ]
  [ "$(grep -c '^comfyui ' "$WORK/calls")" -eq 1 ]
}

@test "a pid file naming some other live process does not count as a running ComfyUI" {
  installed
  sleep 600 &
  local other=$!
  echo "$other" >"$PIDFILE"
  run starter
  kill "$other"
  [ "$status" -eq 0 ]
  [ "$(cat "$PIDFILE")" != "$other" ]
  [[ $output == "ComfyUI ist erreichbar (PID "* ]]
}

@test "a ComfyUI that ends while starting is reported with its log" {
  installed
  echo crash >"$WORK/comfyui-mode"
  run --separate-stderr starter
  [ "$status" -eq 21 ]
  [ "$(printf '%s\n' "$stderr" | head -n 1)" = "ComfyUI-Prozess wurde während des Starts beendet." ]
  [[ $stderr == *"Traceback: no GPU found"* ]]
}
