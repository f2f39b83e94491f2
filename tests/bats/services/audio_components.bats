#!/usr/bin/env bats
# The optional audio components as the Windows start script runs them: the background launcher
# as root hands the workers to the throw-away service user, and the real stop script ends them
# with their installers. Then the real installers, run as the service user, with stand-ins for
# the interpreters, pip, git and ffmpeg. Everything lives in the service user's fixed home, so
# these tests run only when this file created that user.

# Stand-ins get single-quoted code; output and stderr come from run; FIXTURE and ROOT are set in
# setup and read in teardown.
# shellcheck disable=SC2016,SC2030,SC2031,SC2154

bats_require_minimum_version 1.5.0
load services

REPO_TOOLS="$BATS_TEST_DIRNAME/../../../tools"
STANDIN_PACKAGE="$BATS_TEST_DIRNAME/../../standin_sfx/moss_soundeffect_v2"
MOSS_ENV="$SERVICE_HOME/.venvs/zivurerored-sfx"
VOCAL_ENV="$SERVICE_HOME/.venvs/zivurerored-vocalfx"
ENGINE_ENV="$SERVICE_HOME/.venvs/velmarant"
CHECKOUT="$SERVICE_HOME/engine/MOSS-TTS"
LOGS="$SERVICE_HOME/Velmarant-Studio/logs"

setup_file() { services_setup_file; }
teardown_file() { services_teardown_file; }

setup() {
  skip_unless_prepared
  if [[ ! -f $BATS_FILE_TMPDIR/created-user ]]; then
    skip "the service user '$SERVICE_USER' existed before; these tests would change its environments"
  fi
  FIXTURE="$(mktemp -d /tmp/zivur-audio-root.XXXXXX)"
  chmod 0755 "$FIXTURE"
  ROOT="$FIXTURE/root"
  STANDINS="$FIXTURE/bin"
  RECORD="$FIXTURE/record"
  mkdir -p "$ROOT/tools" "$ROOT/.runtime" "$STANDINS"
  cp "$REPO_TOOLS"/{install_sfx_background.sh,install_sfx_worker.sh,install_vocal_fx_worker.sh,install_worker.bash,install_sfx.sh,install_vocal_fx.sh} \
    "$REPO_TOOLS"/{write_install_status,demucs_compat_runner,stop_wsl.sh} "$ROOT/tools/"
  touch "$RECORD"
  # The stand-ins, running as the service user, write their records and pid files here.
  chown "$SERVICE_USER:" "$FIXTURE" "$RECORD"
  export ZIVURERORED_STOP_POLL_SECONDS=0.05
}

teardown() {
  [[ -n ${FIXTURE:-} ]] || return 0
  local file
  for file in "$MOSS_ENV/.zivurerored-moss-installing/pid" "$VOCAL_ENV/.zivurerored-vocal-fx-installing/pid" \
    "$FIXTURE"/child-* "$FIXTURE"/installer-*; do
    [[ -f $file ]] || continue
    kill -KILL -- "-$(cat "$file")" 2>/dev/null || kill -KILL "$(cat "$file")" 2>/dev/null || true
  done
  rm -rf "$FIXTURE" "$SERVICE_HOME/.venvs" "$SERVICE_HOME/engine" "$LOGS"/*install.log
}

# Stand-in installers in place of the real ones: "sleep" waits on a child, "ignore-term" as well
# but ignores SIGTERM, "ready" installs at once.
standin_installers() {
  local name
  for name in install_sfx.sh install_vocal_fx.sh; do
    cat >"$ROOT/tools/$name" <<EOF
#!/usr/bin/env bash
self=\$(basename "\$0" .sh)
echo "\$\$" >"$FIXTURE/installer-\$self"
status_file="\${ZIVURERORED_MOSS_STATUS_FILE:-\${ZIVURERORED_VOCAL_STATUS_FILE:-}}"
case "\$(cat "$FIXTURE/mode-\$self")" in
  ignore-term) trap '' TERM ;&
  sleep) sleep 600 & echo "\$!" >"$FIXTURE/child-\$self"; wait ;;
  ready)
    mkdir -p "\$(dirname "\$status_file")/bin"
    ln -sf /usr/bin/true "\$(dirname "\$status_file")/bin/python"
    touch "\$(dirname "\$status_file")/.zivurerored-ready-v3" "\$(dirname "\$status_file")/.zivurerored-vocal-fx-ready-v6"
    ;;
esac
EOF
  done
  chmod 0755 "$ROOT/tools/install_sfx.sh" "$ROOT/tools/install_vocal_fx.sh"
}

launch_as_root() {
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin ZIVURERORED_LOG_DIR="$LOGS" \
    bash "$ROOT/tools/install_sfx_background.sh" "$ROOT/tools/install_sfx.sh" "$ENGINE_ENV/bin/python"
}

field() {
  /usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1], encoding="utf-8"))[sys.argv[2]])' "$1" "$2"
}

wait_for_file() {
  for _ in $(seq 100); do
    [[ -s $1 ]] && return 0
    sleep 0.1
  done
  echo "$1 did not appear" >&2
  return 1
}

wait_for_state() {
  for _ in $(seq 100); do
    [[ -f $1 && "$(field "$1" state 2>/dev/null)" == "$2" ]] && return 0
    sleep 0.1
  done
  echo "state of $1 is $(cat "$1" 2>/dev/null), not $2" >&2
  return 1
}

# Real, effective, saved and file-system uid of a process.
uids_of() { awk '/^Uid:/ { print $2, $3, $4, $5 }' "/proc/$1/status"; }

@test "as root, workers and installers run as the service user; the stop script ends them all" {
  standin_installers
  echo sleep >"$FIXTURE/mode-install_sfx"
  echo ignore-term >"$FIXTURE/mode-install_vocal_fx"
  uid="$(id -u "$SERVICE_USER")"

  run -0 launch_as_root
  [[ ${lines[0]} == "KI-Vocal-FX / Demucs-Installation gestartet (Start-PID "* ]]
  [[ ${lines[1]} == "MOSS SoundEffect-Installation gestartet (Start-PID "* ]]
  wait_for_file "$FIXTURE/child-install_sfx"
  wait_for_file "$FIXTURE/child-install_vocal_fx"

  moss_lock="$MOSS_ENV/.zivurerored-moss-installing"
  vocal_lock="$VOCAL_ENV/.zivurerored-vocal-fx-installing"
  moss_worker="$(cat "$moss_lock/pid")"
  vocal_worker="$(cat "$vocal_lock/pid")"
  processes=("$moss_worker" "$(cat "$FIXTURE/installer-install_sfx")" "$(cat "$FIXTURE/child-install_sfx")"
    "$vocal_worker" "$(cat "$FIXTURE/installer-install_vocal_fx")" "$(cat "$FIXTURE/child-install_vocal_fx")")
  for pid in "${processes[@]}"; do
    [ "$(uids_of "$pid")" = "$uid $uid $uid $uid" ]
  done
  # The worker's command line as the stop script matches it, and its own process group.
  [ "$(tr '\0' ' ' <"/proc/$moss_worker/cmdline")" = "bash $ROOT/tools/install_sfx_worker.sh $moss_lock $MOSS_ENV/.zivurerored-moss-status.json $ROOT/tools/install_sfx.sh $ENGINE_ENV/bin/python $LOGS/moss-install.log $ROOT/tools/write_install_status " ]
  [ "$(ps -o pgid= -p "$vocal_worker" | tr -d ' ')" = "$vocal_worker" ]
  for path in "$moss_lock" "$moss_lock/pid" "$moss_lock/launcher.pid" "$MOSS_ENV/.zivurerored-moss-status.json" \
    "$vocal_lock" "$LOGS/moss-install.log" "$LOGS/vocal-fx-install.log"; do
    [ "$(stat -c %U "$path")" = "$SERVICE_USER" ]
  done

  run -0 bash "$ROOT/tools/stop_wsl.sh" "$ROOT"
  [[ $output == *"Sende SIGTERM an die isolierte Prozessgruppe MOSS-Installer (PGID $moss_worker)."* ]]
  [[ $output == *"Vocal-FX-Installer reagiert nicht auf SIGTERM; sende SIGKILL"* ]]
  for pid in "${processes[@]}"; do
    process_gone "$pid"
  done
  # The MOSS worker recorded the cancellation; the killed Vocal-FX worker left its lock.
  wait_for_state "$MOSS_ENV/.zivurerored-moss-status.json" cancelled
  [ ! -e "$moss_lock" ]
  [ -d "$vocal_lock" ]

  # The next start replaces the stale lock with a new installation.
  echo ready >"$FIXTURE/mode-install_sfx"
  echo ready >"$FIXTURE/mode-install_vocal_fx"
  run -0 launch_as_root
  # An installer that is done at once is reported as finished; both are a successful start.
  [[ ${lines[0]} =~ ^KI-Vocal-FX\ /\ Demucs-Installation\ (gestartet|wurde\ bereits\ abgeschlossen) ]]
  wait_for_state "$VOCAL_ENV/.zivurerored-vocal-fx-status.json" ready
  wait_for_state "$MOSS_ENV/.zivurerored-moss-status.json" ready
}

# --- the real installers --------------------------------------------------------------------

# One stand-in interpreter for the engine, base and component environments: creates environments,
# answers the site-packages question, records pip and every check, and fails a check on demand.
# An editable pip installation makes the package folder importable by its name for the MOSS
# check, which runs with the machine's python3 and a stand-in torch whose GPU state is "gpu-rc".
standin_python() {
  cat >"$1" <<EOF
#!/usr/bin/env bash
record() { printf '%s\n' "\$*" >>"$RECORD"; }
env_root="\$(cd "\$(dirname "\$0")/.." && pwd)"
case "\$1" in
  -m)
    case "\$2" in
      venv) record "venv \$3"; mkdir -p "\$3/bin"; cp "\$0" "\$3/bin/python" ;;
      pip)
        shift 2
        record "pip \$*"
        [[ " \$* " != *" -e "* ]] || dirname -- "\${*: -1}" >"\$env_root/editable-parent"
        ;;
    esac
    ;;
  -c)
    case "\$2" in
      *getsitepackages*) echo "\$env_root/lib/python3.12/site-packages" ;;
      *pipeline_moss_soundeffect*)
        record "gpu_check cwd=\$(pwd) hsa=\$HSA_OVERRIDE_GFX_VERSION hf=\$HF_HOME"
        path="$FIXTURE/torch"
        [[ ! -f \$env_root/editable-parent ]] || path+=":\$(cat "\$env_root/editable-parent")"
        PYTHONPATH="\$path" PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 -c "\$2"
        ;;
      *opus-mt-de-en*) record "translation_model hf=\$HF_HOME" ;;
      *vocal-fx-dependency-check*) record "validation threads=\$OMP_NUM_THREADS/\$MKL_NUM_THREADS" ;;
      *) record "code \$2"; exit 9 ;;
    esac
    ;;
  *) record "run \$*" ;;
esac
EOF
  chmod 0755 "$1"
}

standin_tools() {
  mkdir -p "$ENGINE_ENV/bin" "$FIXTURE/torch/torch"
  # What the stand-in git clones as the checkout's package folder.
  cp -r "$STANDIN_PACKAGE" "$FIXTURE/"
  cat >"$FIXTURE/torch/torch/__init__.py" <<EOF
import types
try:
    mode = open("$FIXTURE/gpu-rc").read().strip()
except OSError:
    mode = "0"
version = types.SimpleNamespace(hip=None if mode == "3" else "6.4.0")
cuda = types.SimpleNamespace(is_available=lambda: mode != "4")
EOF
  standin_python "$ENGINE_ENV/bin/python"
  standin_python "$FIXTURE/base-python"
  cat >"$STANDINS/git" <<EOF
#!/usr/bin/env bash
printf 'git %s\n' "\$*" >>"$RECORD"
if [[ \$1 == clone ]]; then
  dir="\${*: -1}"
  mkdir -p "\$dir/.git"
  cp -r "$FIXTURE/moss_soundeffect_v2" "\$dir/"
  [[ ! -f $FIXTURE/incomplete-clone ]] || rm "\$dir/moss_soundeffect_v2/pipeline_moss_soundeffect.py"
fi
EOF
  cat >"$STANDINS/ffmpeg" <<EOF
#!/usr/bin/env bash
[[ "\$*" == "-hide_banner -filters" ]] || exit 1
for filter in highpass lowpass equalizer acompressor asoftclip acrusher tremolo aecho; do
  grep -qx "\$filter" "$FIXTURE/missing-filters" 2>/dev/null || printf ' T.C %s  A->A  some filter\n' "\$filter"
done
# A filter name inside another word does not count.
echo " ... asoftclipper  A->A  not the one"
EOF
  chmod 0755 "$STANDINS/git" "$STANDINS/ffmpeg"
  chown -R "$SERVICE_USER:" "$SERVICE_HOME/.venvs" "$FIXTURE/base-python"
}

# Runs an installer as the service user with the stand-ins on the PATH.
install_as_service_user() {
  local installer="$1"
  shift
  as_service_user env -i HOME="$SERVICE_HOME" PATH="$STANDINS:/usr/bin:/bin" \
    ZIVURERORED_INSTALL_WORKER_PID=4242 "$@" bash "$ROOT/tools/$installer" "$FIXTURE/base-python" "${INSTALLER_LOG[@]}"
}

# Line numbers of texts in a file, in the given order (fails when one is missing or out of order).
in_order() {
  local file="$1" last=0 line
  shift
  for text in "$@"; do
    line="$(grep -nF -- "$text" "$file" | head -n 1 | cut -d: -f1)"
    [[ -n $line && $line -gt $last ]] || { echo "'$text' missing or out of order in $file" >&2; return 1; }
    last="$line"
  done
}

@test "Vocal-FX installer: phases in order, packages without dependencies, checks, ready marker" {
  standin_tools
  log="$LOGS/vocal-fx-install.log"
  INSTALLER_LOG=("$log")
  run -0 install_as_service_user install_vocal_fx.sh
  [ -z "$output" ]
  in_order "$log" "Demucs / FFmpeg werden vorbereitet …" "Separate Vocal-FX-Python-Umgebung wird erstellt …" \
    "Demucs, submitit und alle benötigten Hilfspakete werden installiert …" \
    "Demucs, SoundFile-WAV-Ausgabe und FFmpeg-Filter werden geprüft …" "KI-Vocal-FX ist einsatzbereit."
  grep -qE '^\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}[+-][0-9]{2}:[0-9]{2}\] Demucs / FFmpeg werden vorbereitet …$' "$log"
  in_order "$RECORD" "venv $VOCAL_ENV" "pip install --upgrade pip wheel setuptools" \
    "pip install --upgrade --no-deps demucs==4.0.1 dora-search>=0.1.12 openunmix lameenc>=1.2 julius einops omegaconf retrying submitit treetable pyyaml argbind tqdm cloudpickle>=3.0.0,<4 soundfile==0.13.1" \
    "validation threads=2/2" "run $ROOT/tools/demucs_compat_runner --help"
  [ "$(cat "$VOCAL_ENV/lib/python3.12/site-packages/zivurerored-rocm-base.pth")" = "$ENGINE_ENV/lib/python3.12/site-packages" ]
  [ -f "$VOCAL_ENV/.zivurerored-vocal-fx-ready-v6" ]
  [ ! -e "$VOCAL_ENV/.zivurerored-vocal-fx-ready-v6.tmp" ]
  # Not "status": bats's run sets that.
  doc="$VOCAL_ENV/.zivurerored-vocal-fx-status.json"
  [ "$(field "$doc" state)/$(field "$doc" phase)/$(field "$doc" pid)" = "ready/ready/4242" ]
  [ "$(field "$doc" message)" = "KI-Vocal-FX ist einsatzbereit. Das htdemucs-Modell wird bei der ersten Verarbeitung geladen." ]

  # A second run keeps the environment and removes the old marker first.
  : >"$RECORD"
  echo asoftclip >"$FIXTURE/missing-filters"
  run -1 install_as_service_user install_vocal_fx.sh
  [ "$(tail -n 1 "$log" | cut -d' ' -f2-)" = "FEHLER: FFmpeg-Filter fehlt: asoftclip" ]
  [ ! -e "$VOCAL_ENV/.zivurerored-vocal-fx-ready-v6" ]
  run ! grep -q "^venv" "$RECORD"
  [ "$(field "$doc" state)/$(field "$doc" phase)" = "installing/validation" ]
}

@test "Vocal-FX installer refuses a missing interpreter or FFmpeg" {
  standin_tools
  INSTALLER_LOG=("$LOGS/vocal-fx-install.log")
  rm "$FIXTURE/base-python"
  run -1 install_as_service_user install_vocal_fx.sh
  [ "$(tail -n 1 "$LOGS/vocal-fx-install.log" | cut -d' ' -f2-)" = "FEHLER: ROCm-Python nicht gefunden: $FIXTURE/base-python" ]
  standin_python "$FIXTURE/base-python"
  chown "$SERVICE_USER:" "$FIXTURE/base-python"
  rm "$STANDINS/ffmpeg"
  # /usr/bin holds the machine's real ffmpeg, so the PATH holds only the tools the installer uses.
  for tool in dirname mkdir touch chmod date rm id python3; do
    ln -s "/usr/bin/$tool" "$STANDINS/$tool"
  done
  run -1 as_service_user env -i PATH="$STANDINS" HOME="$SERVICE_HOME" \
    /bin/bash "$ROOT/tools/install_vocal_fx.sh" "$FIXTURE/base-python" "$LOGS/vocal-fx-install.log"
  [ "$(tail -n 1 "$LOGS/vocal-fx-install.log" | cut -d' ' -f2-)" = "FEHLER: FFmpeg wurde nicht gefunden. Bitte ZivurErored über INSTALL_ZIVURERORED.cmd reparieren." ]
}

@test "MOSS installer: a partial checkout is cloned again, a full one fetched; import and GPU checks fail" {
  standin_tools
  log="$LOGS/moss-install.log"
  INSTALLER_LOG=()
  # A checkout folder without .git is what an interrupted clone leaves.
  mkdir -p "$CHECKOUT/moss_soundeffect_v2"
  touch "$CHECKOUT/leftover"
  chown -R "$SERVICE_USER:" "$SERVICE_HOME/engine"
  run -0 install_as_service_user install_sfx.sh ZIVURERORED_SFX_INSTALL_LOG="$log"
  [ ! -e "$CHECKOUT/leftover" ]
  grep -qx "git clone --depth 1 --branch main -- https://github.com/OpenMOSS/MOSS-TTS.git $CHECKOUT" "$RECORD"
  in_order "$log" "MOSS-SoundEffect wird vorbereitet …" "MOSS-Quellpaket wird geladen bzw. aktualisiert …" \
    "Separate MOSS-Python-Umgebung wird erstellt …" "MOSS-Python-Abhängigkeiten werden installiert …" \
    "MOSS-Import und AMD-ROCm-Verbindung werden geprüft …" \
    "Lokales Übersetzungsmodell wird vorbereitet (Erstinstallation kann länger dauern) …" \
    "Deutsche Soundbeschreibungen können lokal ins Englische übersetzt werden."
  in_order "$RECORD" "pip install --upgrade pip wheel setuptools" \
    "pip install --no-deps numpy==1.26.4 einops==0.8.2 Pillow==12.2.0 tqdm==4.67.3 safetensors==0.7.0 transformers==4.57.1 diffusers==0.37.1 ftfy==6.3.1 regex==2026.4.4 soundfile==0.13.1 imageio==2.37.3 typing-extensions>=4.10 huggingface_hub==0.36.0 tokenizers==0.22.1 sentencepiece==0.2.1 descript-audiotools==0.7.2" \
    "pip install --upgrade --no-deps argbind ffmpy flatten-dict importlib-resources ipython julius librosa markdown2 pyloudnorm pystoi randomname rich tensorboard torch-stoi protobuf==3.20.3" \
    "pip install --no-deps -e $CHECKOUT/moss_soundeffect_v2" \
    "gpu_check cwd=$SERVICE_HOME hsa=11.0.0 hf=/home/velmarant/.cache/huggingface" \
    "translation_model hf=/home/velmarant/.cache/huggingface"
  [ -f "$MOSS_ENV/.zivurerored-ready-v3" ]
  [ "$(field "$MOSS_ENV/.zivurerored-moss-status.json" message)" = "MOSS SoundEffect ist installiert. Das eigentliche Generierungsmodell wird bei der ersten Nutzung geladen." ]

  # Existing checkout: fetched and reset, trusted per command only; then the GPU checks.
  cases=("3|Die MOSS-Umgebung verwendet kein ROCm-PyTorch." "4|Die AMD-GPU ist fuer den SFX-Dienst nicht verfuegbar.")
  for case in "${cases[@]}"; do
    IFS='|' read -r rc message <<<"$case"
    : >"$RECORD"
    echo "$rc" >"$FIXTURE/gpu-rc"
    run -1 install_as_service_user install_sfx.sh ZIVURERORED_SFX_INSTALL_LOG="$log"
    [ "$(tail -n 1 "$log" | cut -d' ' -f2-)" = "FEHLER: $message" ]
    [ ! -e "$MOSS_ENV/.zivurerored-ready-v3" ]
    [ "$(head -n 2 "$RECORD")" = "git -c safe.directory=$CHECKOUT -C $CHECKOUT fetch --depth 1 origin main
git -c safe.directory=$CHECKOUT -C $CHECKOUT reset --hard FETCH_HEAD" ]
    run ! grep -q "^venv" "$RECORD"
  done
  [ ! -e "$SERVICE_HOME/.gitconfig" ]

  # A pipeline whose call no longer takes a keyword the worker passes fails the check.
  rm "$FIXTURE/gpu-rc"
  sed -i 's/ seconds=10.0,/ duration=10.0,/' "$CHECKOUT/moss_soundeffect_v2/pipeline_moss_soundeffect.py"
  run -1 install_as_service_user install_sfx.sh ZIVURERORED_SFX_INSTALL_LOG="$log"
  grep -qx "TypeError: MossSoundEffectPipeline takes no seconds" "$log"
  [ ! -e "$MOSS_ENV/.zivurerored-ready-v3" ]

  # An incomplete source package stops before anything is installed.
  rm -rf "$CHECKOUT"
  touch "$FIXTURE/incomplete-clone"
  : >"$RECORD"
  run -1 install_as_service_user install_sfx.sh ZIVURERORED_SFX_INSTALL_LOG="$log"
  [ "$(tail -n 1 "$log" | cut -d' ' -f2-)" = "FEHLER: MOSS-SoundEffect-Quellpaket ist unvollstaendig." ]
  run ! grep -q "^pip" "$RECORD"
}
