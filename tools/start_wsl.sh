#!/usr/bin/env bash
# Starts the ZivurErored services inside the distribution, as the service user velmarant. The
# Windows start script runs it as
#   wsl.exe ... --user velmarant --exec env ZIVURERORED_PROJECT_ROOT_B64=... bash <root>/tools/start_wsl.sh
# It decodes the start environment, opens start-wsl.log, refreshes the engine environment's
# packages once after an application update (marker APP_DEPENDENCIES_UPDATE_PENDING), checks the
# runtime home, exports the service environment and replaces itself with the service supervisor
# tools/launcher, which keeps this process id and the log redirection.
#
# Exit status: 64 no project root; 73 runtime home, its cache or the MIOpen lock-file directory not
# writable; 1 an undecodable start-environment value (before the log is open); the failing
# command's status for any other failure (reported by the trap line); else the supervisor's status.
set -euo pipefail

# The service user's home: /home/velmarant unless ZIVURERORED_SERVICE_HOME names another one (an
# installation whose service user lives elsewhere; the tests, which cannot use the machine's own).
BASE_HOME="${ZIVURERORED_SERVICE_HOME:-/home/velmarant}"
PYTHON="$BASE_HOME/.venvs/velmarant/bin/python"
ENGINE="$BASE_HOME/engine/ACE-Step-1.5"
DATA_DIR="$BASE_HOME/Velmarant-Studio/data"
RUNTIME_HOME="$DATA_DIR/runtime-home"
LOG_DIR="$BASE_HOME/Velmarant-Studio/logs"

# Sets and exports ZIVURERORED_<name> from ZIVURERORED_<name>_B64 when that is not empty. The
# decoded bytes are kept as they are (blanks, umlauts); invalid base64 fails, ending the script.
decode_b64_env() {
  local name="$1" encoded_name="ZIVURERORED_${1}_B64" target="ZIVURERORED_${1}" value
  local encoded="${!encoded_name:-}"
  [[ -n $encoded ]] || return 0
  # A sentinel keeps trailing line ends of the decoded text, which $(...) would strip.
  value="$(printf '%s' "$encoded" | base64 --decode && printf x)" || {
    echo "FEHLER: $encoded_name ist kein gueltiges Base64." >&2
    return 1
  }
  value="${value%x}"
  printf -v "$target" '%s' "$value"
  export "${target?}"
}

for name in PROJECT_ROOT HOST_OS HOST_ARCH WSL_VERSION WSL_DISTRO WINDOWS_INSTALL_PATH WINDOWS_LOG_PATH; do
  decode_b64_env "$name"
done

PROJECT_ROOT="${ZIVURERORED_PROJECT_ROOT:-${VELMARANT_PROJECT_ROOT:-}}"
if [[ -z $PROJECT_ROOT ]]; then
  echo "FEHLER: ZivurErored-Projektpfad fehlt (ZIVURERORED_PROJECT_ROOT_B64)." >&2
  exit 64
fi
export ZIVURERORED_PROJECT_ROOT="$PROJECT_ROOT"

# From here on everything is logged, so that a failing directory creation below is always seen.
mkdir -p -- "$LOG_DIR"
exec > >(tee -a -- "$LOG_DIR/start-wsl.log") 2>&1
on_error() {
  local rc=$?
  # Subshells inherit the trap (set -E); only the script's own shell reports, once, for the
  # command that failed there.
  if ((BASH_SUBSHELL == 0)); then
    echo "[FEHLER] start_wsl.sh abgebrochen (Exitcode $rc), Zeile ${BASH_LINENO[0]:-unbekannt}."
  fi
  exit "$rc"
}
trap on_error ERR
set -E  # failures inside functions reach the trap too

printf '[%s] nuvrastudio WSL-Start als %s\n' "$(date -Is)" "$(id -un)"

# --- native programs of the tree ------------------------------------------------------------------
# Files on the Windows mount may lack the execute bit for this user; then a program runs from a
# copy in the runtime cache, one folder per build, refreshed at every start. Its callers still name
# it by its path in the tree (argv[0]), because the stop script recognises the supervisor and the
# studio server by those paths in their command lines.
#   runnable_copy <path in the tree> <variable for the path to run> <label>
runnable_copy() {
  local program="$PROJECT_ROOT/$1" name="${1##*/}" build_id stage_dir
  if [[ -x $program ]]; then
    printf -v "$2" '%s' "$program"
    return 0
  fi
  build_id="$(tr -dc 'A-Za-z0-9._-' <"$PROJECT_ROOT/BUILD_ID.txt" 2>/dev/null || true)"
  stage_dir="$RUNTIME_HOME/.cache/zivurerored/bin/${build_id:-unknown}"
  mkdir -p -- "$stage_dir"
  cp -- "$program" "$stage_dir/$name.tmp.$$"
  chmod 0755 -- "$stage_dir/$name.tmp.$$"
  mv -f -- "$stage_dir/$name.tmp.$$" "$stage_dir/$name"
  printf -v "$2" '%s' "$stage_dir/$name"
  echo "$3 wird aus $stage_dir/$name gestartet (keine Ausfuehrungsrechte auf dem Windows-Laufwerk)."
}
SERVER_PROGRAM="" SUPERVISOR_PROGRAM=""

# --- one-shot refresh of the engine environment after an application update -------------------
MARKER="$PROJECT_ROOT/APP_DEPENDENCIES_UPDATE_PENDING"
refresh_dependencies() {
  echo "Sicherheitsupdate der ZivurErored-/ACE-Step-Abhaengigkeiten wird ausgefuehrt (einmalig nach dem App-Update)..."
  local version
  version="$("$PYTHON" -c 'import sys; print("%d.%d.%d" % sys.version_info[:3])')"
  if ! "$PYTHON" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 11) else 1)'; then
    echo "Das Sicherheitsupdate benötigt Python 3.11 oder neuer. Die bestehende Umgebung wurde nicht verändert."
    return 1
  fi
  echo "Python-Version für Sicherheitsupdate: $version"
  "$PYTHON" -m pip install --disable-pip-version-check --no-cache-dir \
    --log "$LOG_DIR/app-dependencies-update.log" -r "$PROJECT_ROOT/requirements.txt"
  "$PYTHON" -m pip check --disable-pip-version-check
  # The engine's imports; the studio server is a native program and checks itself.
  (cd -- "$ENGINE" && "$PYTHON" -c '
import sys
import torch
if not getattr(torch.version, "hip", None):
    sys.exit("Der vorhandene PyTorch-Build ist kein ROCm/HIP-Build mehr.")
import acestep.api_server
import acestep.handler
print("PyTorch", torch.__version__)
')
  runnable_copy app/main SERVER_PROGRAM Webserver
  "$SERVER_PROGRAM" --self-check
  echo "ACE-Step API, Handler, ZivurErored und ROCm-PyTorch erfolgreich importiert."
}
if [[ -e $MARKER ]]; then
  # A failure anywhere inside ends the start through the trap and leaves the marker, so the next
  # start tries again.
  refresh_dependencies
  rm -f -- "$MARKER"
  echo "ZivurErored-/ACE-Step-Webabhängigkeiten erfolgreich aktualisiert; der ROCm-PyTorch-Stack blieb erhalten."
fi

# --- runtime home and data directories ---------------------------------------------------------
mkdir -p -- "$RUNTIME_HOME"
if [[ ! -w $RUNTIME_HOME ]]; then
  echo "FEHLER: Runtime-Home ist fuer $(id -un) nicht beschreibbar: $RUNTIME_HOME"
  echo "Bitte ZivurErored erneut ueber den Windows-Launcher starten; dieser repariert die Berechtigungen vor dem WSL-Start."
  exit 73
fi
MIOPEN_LOCKS="$RUNTIME_HOME/.config/miopen/miopen-lockfiles"
mkdir -p -- "$DATA_DIR/music" "$DATA_DIR/voices" "$DATA_DIR/takes" "$DATA_DIR/logs/components" \
  "$DATA_DIR/miopen/user-db" "$DATA_DIR/miopen/kernel-cache" "$DATA_DIR/matplotlib" \
  "$MIOPEN_LOCKS" "$RUNTIME_HOME/.cache/zivurerored" "$BASE_HOME/.cache/huggingface" "$BASE_HOME/.cache/modelscope"
if [[ ! -w $RUNTIME_HOME/.cache || ! -w $MIOPEN_LOCKS ]]; then
  echo "FEHLER: Runtime-Cache oder MIOpen-Lockfile-Verzeichnis ist nicht beschreibbar."
  exit 73
fi
echo "Runtime-Home und MIOpen-Verzeichnisse sind beschreibbar."
echo "Projektpfad: $PROJECT_ROOT"
echo "Pythonpfad: $PYTHON"

# --- service environment -------------------------------------------------------------------------
export ZIVURERORED_PYTHON="$PYTHON"
export ZIVURERORED_ENGINE_DIR="$ENGINE"
export ZIVURERORED_LOG_DIR="$LOG_DIR"
export ZIVURERORED_DATA_DIR="$DATA_DIR"
export ZIVURERORED_CACHE_DIR="$RUNTIME_HOME/.cache/zivurerored"
export PYTHONPATH="$PROJECT_ROOT${PYTHONPATH:+:$PYTHONPATH}"
export ACESTEP_API_URL="http://127.0.0.1:8001"
export ACESTEP_LM_BACKEND="pt"
export ACESTEP_ROCM_DTYPE="bfloat16"
export ACESTEP_OFFLOAD_TO_CPU="true"
echo "ROCm-Rechenmodus: bfloat16; ACE-Step-CPU-Offload im Leerlauf aktiv"
export ACESTEP_NO_INIT="true"
export ACESTEP_INIT_LLM="auto"
export ACESTEP_CONFIG_PATH="acestep-v15-turbo"
export ACESTEP_LM_MODEL_PATH="acestep-5Hz-lm-1.7B"
export ACESTEP_DOWNLOAD_SOURCE="auto"
export HF_HOME="$BASE_HOME/.cache/huggingface"
export MODELSCOPE_CACHE="$BASE_HOME/.cache/modelscope"
export HOME="$RUNTIME_HOME"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
export HSA_ENABLE_DXG_DETECTION="1"
export HSA_OVERRIDE_GFX_VERSION="11.0.0"
export MIOPEN_FIND_MODE="FAST"
export MIOPEN_USER_DB_PATH="$DATA_DIR/miopen/user-db"
export MIOPEN_CUSTOM_CACHE_DIR="$DATA_DIR/miopen/kernel-cache"
export MPLCONFIGDIR="$DATA_DIR/matplotlib"
export PYTORCH_ALLOC_CONF="${PYTORCH_ALLOC_CONF:-${PYTORCH_CUDA_ALLOC_CONF:-expandable_segments:True}}"
unset PYTORCH_CUDA_ALLOC_CONF
export TOKENIZERS_PARALLELISM="false"

# --- hand-over to the supervisor -----------------------------------------------------------------
# The supervisor starts the studio server from ZIVURERORED_SERVER_PROGRAM with "<root>/app/main"
# as its argv[0]; its own argv[0] is "<root>/tools/launcher".
[[ -n $SERVER_PROGRAM ]] || runnable_copy app/main SERVER_PROGRAM Webserver
export ZIVURERORED_SERVER_PROGRAM="$SERVER_PROGRAM"
runnable_copy tools/launcher SUPERVISOR_PROGRAM Supervisor
trap - ERR
cd -- "$PROJECT_ROOT"
exec -a "$PROJECT_ROOT/tools/launcher" "$SUPERVISOR_PROGRAM"
