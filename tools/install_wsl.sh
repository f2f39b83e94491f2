#!/usr/bin/env bash
# Provisions the dedicated distribution Velmarant-ROCm (Ubuntu 24.04) as the studio's runtime:
# system packages, the service user velmarant and its directory tree, ROCm 7.2.1 with AMD's ROCDXG
# bridge for WSL, the GPU check, the ACE-Step 1.5 source, the Python 3.12 engine environment with
# AMD's ROCm PyTorch, checks as root and as the service user, the one-time migration of legacy
# data and /etc/wsl.conf. The Windows setup script runs it once as root:
#   wsl.exe -d Velmarant-ROCm -u root --exec env ZIVURERORED_WINDOWS_ROOT_B64=<base64 of the root> \
#     bash <root>/tools/install_wsl.sh
# A re-run repairs an installation without losing user data.
#
# Exit status: 0 done; 1 for every FEHLER message; otherwise the status of the failing command,
# reported by the trap line. All output is appended to <root>/logs/wsl-install.log.
#
# The script is a set of functions with a guarded main, so that its pieces can be loaded alone.

# --- settings --------------------------------------------------------------------------------------
CURL_OPTS=(-fL --retry 4 --retry-delay 3 --connect-timeout 30)
AMDGPU_INSTALL_URL="https://repo.radeon.com/amdgpu-install/7.2.1/ubuntu/noble/amdgpu-install_7.2.1.70201-1_all.deb"
# The SHA-256 of exactly that package file (AMD's repository package and the librocdxg release
# asset). A download that does not match is refused; an empty pin refuses the package as well.
AMDGPU_INSTALL_SHA256="4c0338a241c15b12c14eb3aeb4012ea0d55dba681737ea8482248041a16c2afa"
ROCDXG_URL="https://github.com/ROCm/librocdxg/releases/download/v1.2.2/rocdxg-roct_1.2.2_amd64.deb"
ROCDXG_SHA256="28ded1254811192ebace1f76c0227580184af7b27ab2475fb9728295a702d541"
# The engine source: the tested release v0.1.8 unless another commit is configured (the main
# branch of early 2026 lacks the REST package, --no-init, /v1/create_sample and /v1/lora/load that
# the studio relies on); its archive is checked against ZIVURERORED_ACESTEP_SHA256 when that is set.
ACE_REPOSITORY_URL="https://github.com/ace-step/ACE-Step-1.5"
ACE_TESTED_COMMIT="dce621408bee8c31b4fcf4811682eb9359e1bc94"
ACE_COMMIT="${ZIVURERORED_ACESTEP_COMMIT:-$ACE_TESTED_COMMIT}"
ACE_SHA256="${ZIVURERORED_ACESTEP_SHA256:-}"
ROCM_WHEEL_URL="https://repo.radeon.com/rocm/manylinux/rocm-rel-7.2.1"
TORCH_WHEELS=(
  "torch-2.9.1+rocm7.2.1.lw.gitff65f5bc-cp312-cp312-linux_x86_64.whl"
  "torchvision-0.24.0+rocm7.2.1.gitb919bd0c-cp312-cp312-linux_x86_64.whl"
  "torchaudio-2.9.0+rocm7.2.1.gite3c6ee2b-cp312-cp312-linux_x86_64.whl"
  "triton-3.5.1+rocm7.2.1.gita272dfa8-cp312-cp312-linux_x86_64.whl"
)
TRAINING_PACKAGES=(peft lightning tensorboard "safetensors>=0.4.3" vector-quantize-pytorch)
# Ubuntu packages; the runtime libraries of the studio's own native programs are the last line
# (everything else they use is linked statically).
SYSTEM_PACKAGES=(
  ca-certificates curl wget gnupg apt-transport-https python3.12 python3.12-venv python3.12-dev
  python3-pip git ffmpeg libsndfile1 libsndfile1-dev build-essential cmake pkg-config libgl1
  libglib2.0-0 libgomp1 libstdc++6 unzip zip
  libcurl4t64 libssl3t64 libarchive13t64 zlib1g
)
MIN_FREE_KIB=26214400 # 25 GiB
REQUIRED_ACE_FILES=(
  acestep/api_server.py acestep/api/server_cli.py acestep/api/http/release_task_route.py
  acestep/handler.py acestep/inference.py acestep/llm_inference.py
  requirements-rocm.txt requirements-rocm-linux.txt pyproject.toml
)

# --- places in the distribution --------------------------------------------------------------------
SERVICE_USER=velmarant
BOOT_HOME=/home/velmarant
ROCM_DIR=/opt/rocm
DXG_DEVICE=/dev/dxg
WSL_CONF=/etc/wsl.conf
SKEL_DIR=/etc/skel
WIN_ROOT=""
TEST_DATA_DIR=""

# Derives every path below the service home and the Windows root.
derive_paths() {
  ENV_DIR="$BOOT_HOME/.venvs/velmarant"
  PY="$ENV_DIR/bin/python"
  ENGINE_ROOT="$BOOT_HOME/engine"
  ENGINE_DIR="$ENGINE_ROOT/ACE-Step-1.5"
  CACHE_DIR="$BOOT_HOME/.cache/zivurerored"
  STUDIO_DIR="$BOOT_HOME/Velmarant-Studio"
  LOG_DIR="$STUDIO_DIR/logs"
  DATA_DIR="$STUDIO_DIR/data"
  ACE_ZIP="$CACHE_DIR/ACE-Step-1.5-source.zip"
  LOG_FILE="$WIN_ROOT/logs/wsl-install.log"
  PIP_LOG="$WIN_ROOT/logs/pip-install.log"
  GPU_LOG="$WIN_ROOT/logs/gpu-check.log"
  SOURCE_LOG="$WIN_ROOT/logs/ace-extract.log"
}

# --- helpers ---------------------------------------------------------------------------------------
log() {
  echo
  printf '[%s] %s\n' "$(date '+%F %T')" "$*"
}

fail() {
  echo
  echo "FEHLER: $*"
  exit 1
}

need_file() {
  [[ -s $1 ]] || fail "Erforderliche Datei fehlt oder ist leer: $1"
}

# Sets WIN_ROOT from ZIVURERORED_WINDOWS_ROOT_B64, else the legacy VELMARANT_WINDOWS_ROOT.
decode_windows_root() {
  local encoded="${ZIVURERORED_WINDOWS_ROOT_B64:-}" value
  if [[ -n $encoded ]]; then
    # The sentinel keeps trailing line ends, which $(...) would strip.
    value="$(printf '%s' "$encoded" | base64 --decode 2>/dev/null && printf x)" ||
      fail "ZIVURERORED_WINDOWS_ROOT_B64 konnte nicht dekodiert werden."
    WIN_ROOT="${value%x}"
  else
    WIN_ROOT="${VELMARANT_WINDOWS_ROOT:-}"
  fi
  [[ -n $WIN_ROOT ]] || fail "ZIVURERORED_WINDOWS_ROOT fehlt; Installer aus Windows starten."
}

# Error trap: names the status and line, removes the throw-away check data, keeps the status.
# Subshells inherit it (set -E); only the script's own shell reports and cleans up, once.
on_error() {
  local rc=$?
  if ((BASH_SUBSHELL == 0)); then
    echo
    echo "[FEHLER] WSL-Installation abgebrochen (Exitcode $rc), Zeile ${BASH_LINENO[0]:-unbekannt}."
    echo "Windows-Log: $LOG_FILE"
    remove_test_data
  fi
  exit "$rc"
}

remove_test_data() {
  if [[ -n $TEST_DATA_DIR && -d $TEST_DATA_DIR ]]; then
    rm -rf -- "$TEST_DATA_DIR"
  fi
  TEST_DATA_DIR=""
}

# Available KiB of the file system that holds the given path, or will hold it: a path that does
# not exist yet (the service home before its user is made) is measured at its nearest existing
# parent.
free_kib() {
  local path="$1"
  while [[ ! -e $path ]]; do
    path="$(dirname -- "$path")"
  done
  df -Pk -- "$path" | awk 'NR == 2 { print $4 }'
}

# Fails unless <kib> reaches the minimum; prints the amount in whole GiB.
check_free_space() {
  local kib="$1"
  if [[ ! $kib =~ ^[0-9]+$ ]] || ((kib < MIN_FREE_KIB)); then
    fail "Auf dem Laufwerk der neuen WSL-Distribution werden mindestens 25 GB freier Speicher benoetigt."
  fi
  echo "Freier Speicherplatz in der nuvrastudio-WSL-Umgebung: $((kib / 1048576)) GB"
}

# True when <file> is non-empty and has the SHA-256 <digest>; an empty digest never matches.
digest_matches() {
  [[ -s $1 && $2 =~ ^[0-9a-f]{64}$ ]] || return 1
  printf '%s  %s\n' "$2" "$1" | sha256sum -c --status -
}

# Puts the package <url> at <file>, reusing a cached copy only when its digest matches. A copy
# that fails the check (truncated, stale) is deleted and fetched again; the new download must
# pass sha256sum -c.
fetch_pinned() {
  local url="$1" file="$2" digest="$3"
  [[ $digest =~ ^[0-9a-f]{64}$ ]] || fail "Kein gueltiger SHA-256-Wert fuer ${file##*/} hinterlegt."
  digest_matches "$file" "$digest" && return 0
  rm -f -- "$file"
  curl "${CURL_OPTS[@]}" -o "$file" "$url"
  printf '%s  %s\n' "$digest" "$file" | sha256sum -c -
}

# The rocminfo program: ROCm's own copy, which is there whether or not its folder is on root's
# PATH, else one on the PATH. Fails when there is neither.
rocminfo_program() {
  if [[ -x $ROCM_DIR/bin/rocminfo ]]; then
    echo "$ROCM_DIR/bin/rocminfo"
  else
    command -v rocminfo
  fi
}

# True when all nine required engine files exist non-empty in <dir>.
engine_complete() {
  local f
  for f in "${REQUIRED_ACE_FILES[@]}"; do
    [[ -s $1/$f ]] || return 1
  done
}

# Sets ACE_URL, the engine archive's address at the commit. It runs in the script's own shell, so
# that a refused commit ends the run with its message.
set_ace_archive_url() {
  [[ $ACE_COMMIT =~ ^[0-9a-f]{7,40}$ ]] || fail "Ungueltiger ACE-Step-Commit: $ACE_COMMIT"
  ACE_URL="$ACE_REPOSITORY_URL/archive/$ACE_COMMIT.zip"
}

# Copies ACE-Step's requirements to <out> without the torchcodec and torchao lines (the name
# alone or followed by a version constraint).
filter_requirements() {
  sed -E '/^[[:space:]]*(torchcodec|torchao)[[:space:]]*([<=>].*)?$/d' -- "$1" >"$2"
}

# The whole /etc/wsl.conf.
render_wsl_conf() {
  cat <<EOF
[boot]
systemd=false

[user]
default=$SERVICE_USER

[automount]
enabled=true
root=/mnt/
options="metadata,umask=22,fmask=11"
EOF
}

# The name for moving aside an engine environment of another Python version.
venv_backup_name() {
  echo "$1.backup-$2"
}

# Moves <env> aside when its interpreter is not Python 3.12 (one that does not run counts as not).
move_aside_foreign_env() {
  local env="$1" version backup
  [[ -e $env/bin/python || -L $env/bin/python ]] || return 0
  version="$("$env/bin/python" -c 'import sys; print("%d.%d" % sys.version_info[:2])' 2>/dev/null || true)"
  [[ $version == 3.12 ]] && return 0
  backup="$(venv_backup_name "$env" "$(date +%Y%m%d-%H%M%S)")"
  echo "Vorhandene Python-Umgebung (${version:-unbekannt}) wird verschoben: $backup"
  mv -- "$env" "$backup"
}

# Copies the legacy data of an old release from <legacy> into <data>, never overwriting anything.
# <data> belongs to the service user, who may have put links anywhere in it: the user itself
# writes there, so that a link leads only where that user may write anyway.
copy_legacy_data() {
  local legacy="$1" data="$2" name db="velmarant.sqlite3" suffix stamp
  for name in music voices takes; do
    if [[ -d $legacy/$name ]]; then
      as_service_user mkdir -p -- "$data/$name"
      as_service_user cp -a -n -- "$legacy/$name/." "$data/$name/" 2>/dev/null || true
    fi
  done
  # A link in place of the database is the user's: it is neither replaced nor written through.
  if [[ -s $legacy/$db && ! -s $data/$db && ! -L $data/$db ]]; then
    # Journal files left beside an empty or missing database belong to another database; SQLite
    # would replay them into the copy. They are kept aside, never deleted.
    stamp="$(date +%Y%m%d-%H%M%S)"
    for suffix in -wal -shm; do
      if [[ -e $data/$db$suffix ]]; then
        as_service_user mv -- "$data/$db$suffix" "$data/$db$suffix.backup-$stamp"
      fi
    done
    as_service_user cp -- "$legacy/$db" "$data/$db"
    for suffix in -wal -shm; do
      if [[ -s $legacy/$db$suffix ]]; then
        as_service_user cp -- "$legacy/$db$suffix" "$data/$db$suffix"
      fi
    done
    echo "Vorhandene Windows-SQLite-Datenbank wurde erstmals in die isolierte WSL-Distribution uebernommen."
  else
    echo "WSL-Datenbank bleibt unveraendert; es wird keine vorhandene Datenbank ueberschrieben."
  fi
}

# Creates <root>/.env from .env.example unless it exists.
create_env_file() {
  if [[ ! -e $1/.env && -f $1/.env.example ]]; then
    cp -- "$1/.env.example" "$1/.env"
  fi
}

pip_install() {
  "$PY" -m pip install --disable-pip-version-check --log "$PIP_LOG" "$@"
}

# Runs a command as the service user, so that it can write only where that user may.
as_service_user() {
  runuser -u "$SERVICE_USER" -- "$@"
}

# Removes a symbolic link <name> (shown as <shown>) that stands where one of the script's own
# folders belongs; the link is no user data, and root must not follow it.
drop_planted_link() {
  local name="$1" shown="${2:-$1}"
  [[ -L $name ]] || return 0
  echo "WARNUNG: $shown war ein symbolischer Link auf $(readlink -- "$name"); er wird durch einen echten Ordner ersetzt."
  rm -f -- "$name"
}

# Runs <command>, if one is given, in <dir>: the service home or a folder below it. Everything in
# the home belongs to the service user, who may put a link in place of any folder. So root walks
# there from the home one folder at a time, creating what is missing, giving each folder to the
# user and checking after each step where it really is: a link on the way is replaced by a real
# folder, or refused when one appears while this runs, and never followed.
in_service_dir() (
  local dir="$1" shown="$BOOT_HOME" expected part parts
  shift
  [[ $dir == "$BOOT_HOME" || $dir == "$BOOT_HOME"/* ]] || fail "Ordner liegt nicht unter $BOOT_HOME: $dir"
  cd -P -- "$BOOT_HOME" || exit
  expected="$(pwd -P)"
  IFS=/ read -ra parts <<<"${dir#"$BOOT_HOME"}"
  for part in "${parts[@]}"; do
    [[ -n $part ]] || continue
    shown+="/$part" expected+="/$part"
    drop_planted_link "$part" "$shown" || exit
    [[ -e $part ]] || mkdir -- "$part" || exit
    [[ -d $part && ! -L $part ]] || fail "$shown ist kein Ordner; bitte entfernen oder umbenennen."
    chown -h -- "$SERVICE_USER:" "$part" || exit
    cd -P -- "$part" || exit
    [[ $(pwd -P) == "$expected" ]] ||
      fail "$shown wurde waehrend der Installation durch einen symbolischen Link ersetzt."
  done
  (($# == 0)) || "$@"
)

# Creates the given folders of the service user's tree (see in_service_dir), owned by that user.
owned_dirs() {
  local dir
  for dir in "$@"; do
    in_service_dir "$dir" || return
  done
}

# useradd -m does not take over a home that exists already: it leaves it to its owner and copies no
# skeleton files. A home that an earlier release made before the user (or one that is missing) is
# given to the user here, and the user itself copies the skeleton files it lacks, so that nothing
# present is overwritten and no link in the home leads root anywhere.
repair_service_home() {
  local uid entry
  uid="$(id -u "$SERVICE_USER")"
  [[ -d $BOOT_HOME ]] || mkdir -- "$BOOT_HOME"
  [[ $(stat -c %u -- "$BOOT_HOME") != "$uid" ]] || return 0
  echo "Vorhandenes Home-Verzeichnis wird an $SERVICE_USER uebergeben: $BOOT_HOME"
  chown -h -- "$SERVICE_USER:" "$BOOT_HOME"
  for entry in "$SKEL_DIR"/* "$SKEL_DIR"/.[!.]* "$SKEL_DIR"/..?*; do
    [[ -e $entry || -L $entry ]] || continue # a pattern that matched nothing
    [[ -e $BOOT_HOME/${entry##*/} || -L $BOOT_HOME/${entry##*/} ]] ||
      as_service_user cp -a -- "$entry" "$BOOT_HOME/"
  done
}

# --- start -----------------------------------------------------------------------------------------
start_install() {
  decode_windows_root
  derive_paths
  # Nothing in the service home yet: its user must be made first (step 2).
  mkdir -p -- "$WIN_ROOT/logs"
  exec > >(tee -a -- "$LOG_FILE") 2>&1
  trap on_error ERR
  set -E

  log "ZivurErored 1.1.5 - Linux/WSL Installer"
  echo "Windows-Projektordner: $WIN_ROOT"
  echo "Linux-Umgebung: $BOOT_HOME"
  echo "Installationsprotokoll: $LOG_FILE"

  [[ $(id -u) == 0 ]] ||
    fail "Der erste Installationslauf muss als root der dedizierten ZivurErored-ROCm-Umgebung laufen."
  [[ -e $WIN_ROOT/app/main ]] || fail "ZivurErored-Backend fehlt: $WIN_ROOT/app/main"
  [[ -f $WIN_ROOT/requirements.txt ]] || fail "zivurerored requirements.txt fehlt."
  [[ -e $WIN_ROOT/tools/extract_acestep ]] || fail "Der ACE-Step-Entpacker fehlt."
}

# --- steps -----------------------------------------------------------------------------------------
step_system_packages() {
  log "1/8 - Ubuntu- und Systemvoraussetzungen"
  check_free_space "$(free_kib "$BOOT_HOME")"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${SYSTEM_PACKAGES[@]}"
}

step_user_and_dirs() {
  log "2/8 - Benutzer und isolierte Verzeichnisse"
  if ! id -u "$SERVICE_USER" >/dev/null 2>&1; then
    useradd -m -s /bin/bash "$SERVICE_USER"
  fi
  repair_service_home
  local sub dirs=()
  for sub in music voices takes runtime-home logs logs/components runtime-home/.config \
    runtime-home/.config/miopen runtime-home/.config/miopen/miopen-lockfiles runtime-home/.cache \
    runtime-home/.cache/zivurerored; do
    dirs+=("$DATA_DIR/$sub")
  done
  owned_dirs "$BOOT_HOME/.venvs" "$BOOT_HOME/.cache" "$CACHE_DIR" "$ENGINE_ROOT" "$LOG_DIR" \
    "$DATA_DIR" "${dirs[@]}"
}

step_rocm() {
  log "3/8 - ROCm 7.2.1 und AMD ROCDXG-Bridge fuer WSL installieren"
  local amdgpu_deb="$CACHE_DIR/${AMDGPU_INSTALL_URL##*/}" rocdxg_deb="$CACHE_DIR/${ROCDXG_URL##*/}" group
  # amdgpu-install only registers AMD's repository; ROCm 7.2.1 reaches the GPU through ROCDXG.
  fetch_pinned "$AMDGPU_INSTALL_URL" "$amdgpu_deb" "$AMDGPU_INSTALL_SHA256"
  apt-get install -y "$amdgpu_deb"
  apt-get update
  apt-get install -y python3-setuptools python3-wheel rocm
  fetch_pinned "$ROCDXG_URL" "$rocdxg_deb" "$ROCDXG_SHA256"
  apt-get install -y "$rocdxg_deb"
  [[ -s $ROCM_DIR/lib/librocdxg.so ]] ||
    fail "ROCDXG-Bibliothek fehlt nach der Installation: /opt/rocm/lib/librocdxg.so"
  [[ -s $ROCM_DIR/share/rocdxg/dids.conf ]] ||
    fail "ROCDXG-Geraetekonfiguration fehlt: /opt/rocm/share/rocdxg/dids.conf"
  for group in render video; do
    if getent group "$group" >/dev/null; then
      usermod -a -G "$group" "$SERVICE_USER"
    fi
  done
}

step_gpu_check() {
  log "4/8 - ROCm-WSL-GPU-Bridge und /dev/dxg pruefen"
  local rocminfo
  ldconfig
  [[ -e $DXG_DEVICE ]] ||
    fail "WSL-GPU-Geraet /dev/dxg fehlt. Bitte den von AMD geforderten Windows-Adrenalin-WSL-Treiber installieren und Windows neu starten."
  export HSA_ENABLE_DXG_DETECTION=1 HSA_OVERRIDE_GFX_VERSION=11.0.0 MIOPEN_FIND_MODE=FAST \
    TOKENIZERS_PARALLELISM=false
  rocminfo="$(rocminfo_program)" || apt-get install -y rocminfo
  # Still missing after the install: running it by name reports that through the check below.
  rocminfo="$(rocminfo_program)" || rocminfo=rocminfo
  if ! "$rocminfo" >"$GPU_LOG" 2>&1; then
    tail -n 100 -- "$GPU_LOG"
    fail "rocminfo erkennt keinen nutzbaren ROCm-GPU-Agenten. Siehe gpu-check.log."
  fi
  if ! grep -qiE 'gfx1100|Radeon RX 7900 XT' -- "$GPU_LOG"; then
    tail -n 100 -- "$GPU_LOG"
    fail "Die RX 7900 XT (gfx1100) wurde von ROCm nicht erkannt. Bitte AMD WSL-Treiber und ROCDXG prüfen; siehe gpu-check.log."
  fi
  grep -iE 'gfx1100|Radeon RX 7900 XT|Marketing Name:' -- "$GPU_LOG" | head -n 20 || true
}

step_engine_source() {
  log "5/8 - ACE-Step 1.5 Quelle herunterladen und vollstaendig pruefen"
  local f
  # Root would read, install and extend the engine wherever a link in its place points.
  in_service_dir "$ENGINE_ROOT" drop_planted_link "${ENGINE_DIR##*/}" "$ENGINE_DIR"
  if ! engine_complete "$ENGINE_DIR"; then
    set_ace_archive_url
    # The cache belongs to the service user: a link in place of the archive is removed, never
    # written through.
    rm -f -- "$ACE_ZIP"
    curl "${CURL_OPTS[@]}" -o "$ACE_ZIP" "$ACE_URL"
    if [[ -n $ACE_SHA256 ]]; then
      printf '%s  %s\n' "$ACE_SHA256" "$ACE_ZIP" | sha256sum -c -
    fi
    "$WIN_ROOT/tools/extract_acestep" "$ACE_ZIP" "$ENGINE_ROOT" "$ENGINE_DIR" 2>&1 | tee -- "$SOURCE_LOG"
  fi
  for f in "${REQUIRED_ACE_FILES[@]}"; do
    need_file "$ENGINE_DIR/$f"
  done
  echo "9 von 9 zentralen ACE-Step-Dateien vorhanden."
}

step_python_env() {
  log "6/8 - Eigenstaendige Python-3.12-Umgebung erstellen"
  # Root would run, build and fill the environment wherever a link in its place points.
  in_service_dir "${ENV_DIR%/*}" drop_planted_link "${ENV_DIR##*/}" "$ENV_DIR"
  move_aside_foreign_env "$ENV_DIR"
  [[ -x $PY ]] || python3.12 -m venv "$ENV_DIR"
  "$PY" --version
  pip_install --upgrade pip wheel setuptools
}

step_pytorch() {
  log "7/8 - AMD PyTorch 2.9.1 / ROCm 7.2.1 installieren"
  local wheel urls=() location
  for wheel in "${TORCH_WHEELS[@]}"; do
    urls+=("$ROCM_WHEEL_URL/$wheel")
  done
  pip_install --no-cache-dir "${urls[@]}"
  location="$("$PY" -m pip show torch 2>/dev/null | sed -n 's/^Location: //p')"
  TORCH_LIB_DIR="$location/torch/lib"
  [[ -n $location && -d $TORCH_LIB_DIR ]] || fail "PyTorch-Library-Verzeichnis fehlt: $TORCH_LIB_DIR"
  # The WSL-provided HSA runtime matches the host driver; the wheel's own copy does not.
  log "Entferne die mitgelieferte libhsa-runtime64 aus dem PyTorch-Wheel (AMD-WSL-Vorgabe)"
  find "$TORCH_LIB_DIR" -maxdepth 1 -name 'libhsa-runtime64.so*' -print -delete | tee -a -- "$GPU_LOG"
  pip_install "numpy==1.26.4"
  if ! "$PY" - <<'PYEOF' 2>&1 | tee -a -- "$GPU_LOG"; then
import sys
import torch
print("PyTorch GPU verification:")
print("PyTorch:", torch.__version__)
print("HIP:", getattr(torch.version, "hip", None))
if not getattr(torch.version, "hip", None):
    sys.exit("Installierter PyTorch-Build ist kein ROCm/HIP-Build")
if not torch.cuda.is_available():
    sys.exit("PyTorch kann die AMD-GPU nicht verwenden")
name = torch.cuda.get_device_name(0)
print("GPU:", name)
if "7900" not in name and "gfx1100" not in name:
    print("WARNUNG: GPU-Name weicht von der erwarteten RX 7900 XT ab.")
PYEOF
    fail "AMD-PyTorch erkennt die GPU nicht. Siehe gpu-check.log und pip-install.log."
  fi
}

step_dependencies() {
  log "8/8 - ACE-Step- und nuvrastudio-Abhaengigkeiten installieren"
  local filtered="$CACHE_DIR/requirements-rocm-zivurerored.txt"
  # TorchAO quantisation is not used by the REST service, and AMD's wheel set has no TorchCodec.
  # Without it torchaudio 2.9 can neither read nor write audio, and ACE-Step's generation falls
  # back to SoundFile (WAV and FLAC only): the studio therefore hands the engine WAV or FLAC and
  # asks it for FLAC, and encodes the user's format itself. A link in place of the file in the user's cache is removed, never
  # written through.
  rm -f -- "$filtered"
  filter_requirements "$ENGINE_DIR/requirements-rocm-linux.txt" "$filtered"
  pip_install --no-cache-dir -r "$filtered"
  pip_install --no-deps -e "$ENGINE_DIR"
  pip_install -r "$WIN_ROOT/requirements.txt"
  # Explicitly, so that learning never finds the training CLI without its libraries.
  pip_install "${TRAINING_PACKAGES[@]}"
}

# --- checks after the installation -----------------------------------------------------------------
check_engine_as_root() {
  log "Nachinstallation - Import-, Syntax- und App-Funktionstests"
  (cd -- "$ENGINE_DIR" && HSA_ENABLE_DXG_DETECTION=1 HSA_OVERRIDE_GFX_VERSION=11.0.0 "$PY" - <<'PYEOF')
import importlib
import sys
import torch
import peft, lightning, tensorboard, safetensors  # noqa: F401
from vector_quantize_pytorch import LFQ  # noqa: F401
from acestep.handler import AceStepHandler  # noqa: F401
import acestep.api_server  # noqa: F401

if not getattr(torch.version, "hip", None):
    sys.exit("PyTorch ist kein ROCm-Build")
if not torch.cuda.is_available():
    sys.exit("ROCm-GPU ist nicht verfuegbar")
print("GPU als root:", torch.cuda.get_device_name(0))
print("ACE-Step handler/API: import OK")

# The parser that the engine's train.py builds. Its fixed subcommand requires a dataset and an
# output folder; the check names throw-away ones, which parsing alone never creates.
args_module = importlib.import_module("acestep.training_v2.cli.args")
expected = {
    "plain": True, "yes": True, "subcommand": "fixed",
    "checkpoint_dir": "/tmp/zivurerored-checkpoints", "model_variant": "sft",
    "dataset_dir": "/tmp/zivurerored-tensors", "output_dir": "/tmp/zivurerored-lora-output",
    "preprocess": True, "tensor_output": "/tmp/zivurerored-tensors",
}
args = args_module.build_root_parser().parse_args([
    "--plain", "--yes", "fixed", "--checkpoint-dir", expected["checkpoint_dir"],
    "--model-variant", "sft", "--dataset-dir", expected["dataset_dir"],
    "--output-dir", expected["output_dir"], "--preprocess", "--tensor-output", expected["tensor_output"],
])
if {name: getattr(args, name, None) for name in expected} != expected:
    sys.exit("Trainings-CLI liefert unerwartete Argumente: %r" % (vars(args),))
print("LoRA training dependencies and fixed CLI: import/argument check OK")
print("LFQ: import OK")
PYEOF
}

check_gpu_as_service_user() {
  log "GPU-Zugriff mit dem spaeteren Dienstbenutzer pruefen"
  if ! runuser -u "$SERVICE_USER" -- env HSA_ENABLE_DXG_DETECTION=1 HSA_OVERRIDE_GFX_VERSION=11.0.0 \
    "$PY" -c '
import sys, torch
if not getattr(torch.version, "hip", None) or not torch.cuda.is_available():
    sys.exit(1)
print("GPU als Dienstbenutzer:", torch.cuda.get_device_name(0))
' 2>&1 | tee -a -- "$GPU_LOG"; then
    fail "Der Dienstbenutzer kann die AMD-GPU nicht verwenden. Siehe gpu-check.log."
  fi
}

migrate_legacy_data() {
  log "Vorhandene lokale Songs, Stimmen und Datenbank uebernehmen"
  copy_legacy_data "$WIN_ROOT/data" "$DATA_DIR"
}

# Syntax of the tree's scripts, then the self-checks of the studio server and the supervisor,
# all against a throw-away data folder; the real data folder is never touched.
check_app_isolated() {
  log "Nachinstallation - Import-, Syntax- und App-Funktionstests (isolierte Testdatenbank)"
  local script first
  # The cache belongs to the service user: the throw-away folder goes into the real one.
  in_service_dir "$CACHE_DIR"
  TEST_DATA_DIR="$(mktemp -d "$CACHE_DIR/test-data.XXXXXX")"
  export ZIVURERORED_DATA_DIR="$TEST_DATA_DIR"
  export ACESTEP_API_URL="http://127.0.0.1:8001"
  for script in "$WIN_ROOT"/app/* "$WIN_ROOT"/tools/*; do
    [[ -f $script ]] || continue
    IFS= read -r first <"$script" || true
    case "$first" in
      '#!'*bash*) bash -n -- "$script" ;;
      '#!'*python*) PYTHONPYCACHEPREFIX="$TEST_DATA_DIR/pycache" "$PY" -m py_compile "$script" ;;
    esac
  done
  "$WIN_ROOT/app/main" --self-check
  "$WIN_ROOT/tools/launcher" --self-check
  remove_test_data
  export ZIVURERORED_DATA_DIR="$DATA_DIR"
}

hand_over_to_service_user() {
  log "Umgebung in Linux-Benutzerkonto uebertragen"
  local dir
  for dir in "$BOOT_HOME/.venvs" "$BOOT_HOME/.cache" "$ENGINE_ROOT" "$LOG_DIR" "$DATA_DIR"; do
    # -P: links inside are changed themselves, never followed to their targets.
    in_service_dir "$dir" chown -R -P -- "$SERVICE_USER:" . || return
  done
  owned_dirs "$STUDIO_DIR"
  render_wsl_conf >"$WSL_CONF"
  create_env_file "$WIN_ROOT"
}

finish() {
  log "INSTALLATION ABGESCHLOSSEN - ACE-Step-API wird beim Start der Anwendung gestartet."
  echo "Python: $PY"
  echo "ACE-Step: $ENGINE_DIR"
  echo "Daten: $DATA_DIR"
  echo "Protokolle: $LOG_FILE, $PIP_LOG, $GPU_LOG, $SOURCE_LOG"
  echo "Modelle werden bei der ersten Generierung heruntergeladen."
}

main() {
  # Strict mode: any failing command or pipeline stage ends the run.
  set -euo pipefail
  start_install
  step_system_packages
  step_user_and_dirs
  step_rocm
  step_gpu_check
  step_engine_source
  step_python_env
  step_pytorch
  step_dependencies
  check_engine_as_root
  check_gpu_as_service_user
  migrate_legacy_data
  check_app_isolated
  hand_over_to_service_user
  finish
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  main "$@"
fi
