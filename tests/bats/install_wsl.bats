#!/usr/bin/env bats
# The pieces of tools/install_wsl.sh, loaded from the script (its main does not run when it is
# sourced), in temporary folders. The whole run with stand-ins for every outside program is in
# install_wsl_dry_run.bats.

# Stand-ins and inner shells get single-quoted code; output comes from run; each test sets the
# script's places in its own subshell.
# shellcheck disable=SC2016,SC2030,SC2031,SC2154

bats_require_minimum_version 1.5.0

SCRIPT="$BATS_TEST_DIRNAME/../../tools/install_wsl.sh"

setup() {
  # shellcheck source=tools/install_wsl.sh
  source "$SCRIPT"
  # A folder that the service user of these tests may enter (bats's own is root's alone).
  WORK="$(mktemp -d /tmp/zivur-install-wsl.XXXXXX)"
  chmod 0755 "$WORK"
}

teardown() {
  rm -rf "$WORK"
}

# The service user of these tests: nobody, whom root runs commands as through the real runuser.
# Run by another user, the tests take that user and run its commands directly.
use_service_user() {
  if ((EUID == 0)); then
    SERVICE_USER=nobody
  else
    SERVICE_USER="$(id -un)"
    runuser() { shift 3; "$@"; }
  fi
}

# Only root can act as another user and show that a link leads it nowhere.
needs_root() {
  ((EUID == 0)) || skip "needs root"
}

# Gives <path>... to the service user, as an earlier run would have.
own() {
  chown -R "$SERVICE_USER:" -- "$@"
}

# A service home below the work folder that belongs to the service user, and the paths below it.
make_home() {
  use_service_user
  BOOT_HOME="$WORK/home"
  derive_paths
  mkdir -p "$BOOT_HOME"
  own "$BOOT_HOME"
}

# Everything below <dir> with type, owner, mode, size, time and link target: what root did there shows.
snapshot() {
  find "$1" -printf '%P %y %u:%g %m %s %T@ %l\n' | sort
}

# Fails, showing the difference, unless <dir> is as its snapshot <before> showed it.
unchanged() {
  diff -u <(echo "$2") <(snapshot "$1")
}

# Writes an executable stand-in <name> that runs <body> into $WORK/bin, first on the PATH.
stub() {
  mkdir -p "$WORK/bin"
  printf '#!/bin/bash\n%s\n' "$2" >"$WORK/bin/$1"
  chmod +x "$WORK/bin/$1"
  PATH="$WORK/bin:$PATH"
}

@test "the requirements filter drops torchao and torchcodec with or without a version, nothing else" {
  printf '%s\n' 'numpy==1.26.4' 'torchao' 'torchao>=0.10.0' 'torchcodec' 'torchcodec==0.2.1' \
    '  torchcodec <0.3' $'torchao\r' 'torchaudio>=2.0' 'torchsde' 'torchcodec-extras' 'torchaov' \
    '# torchao is not used' 'soundfile' >"$WORK/in.txt"
  filter_requirements "$WORK/in.txt" "$WORK/out.txt"
  diff -u - "$WORK/out.txt" <<'EOF'
numpy==1.26.4
torchaudio>=2.0
torchsde
torchcodec-extras
torchaov
# torchao is not used
soundfile
EOF
}

@test "free space: at least 25 GiB pass and are shown in whole GiB; less, or an unreadable figure, stops" {
  local kib shown
  while read -r kib shown; do
    run -0 check_free_space "$kib"
    [ "$output" = "Freier Speicherplatz in der nuvrastudio-WSL-Umgebung: $shown GB" ]
  done <<'EOF'
26214400 25
27262975 25
31457280 30
EOF
  for kib in 26214399 0 "" "12G"; do
    run -1 check_free_space "$kib"
    [ "$output" = $'\nFEHLER: Auf dem Laufwerk der neuen WSL-Distribution werden mindestens 25 GB freier Speicher benoetigt.' ]
  done
}

@test "wsl.conf turns systemd off, makes velmarant the default user and mounts with metadata" {
  run -0 render_wsl_conf
  [ "$output" = '[boot]
systemd=false

[user]
default=velmarant

[automount]
enabled=true
root=/mnt/
options="metadata,umask=22,fmask=11"' ]
}

@test "legacy songs, voices and takes are copied without overwriting what the distribution holds" {
  use_service_user
  local legacy="$WORK/win/data" data="$WORK/linux/data"
  mkdir -p "$legacy/music/album" "$legacy/voices" "$legacy/takes" "$data/music"
  echo "windows" >"$legacy/music/a.mp3"
  echo "new" >"$legacy/music/album/b.mp3"
  echo "voice" >"$legacy/voices/v.wav"
  echo "linux" >"$data/music/a.mp3"
  own "$WORK/linux"
  run -0 copy_legacy_data "$legacy" "$data"
  [ "$(cat "$data/music/a.mp3")" = linux ]
  [ "$(cat "$data/music/album/b.mp3")" = new ]
  [ "$(cat "$data/voices/v.wav")" = voice ]
  [ -d "$data/takes" ]
}

@test "the legacy database is copied only over a missing or empty one, with its non-empty journals" {
  use_service_user
  local legacy="$WORK/win/data" data="$WORK/linux/data" windows linux copied
  # windows database | linux database | copied?
  while read -r windows linux copied; do
    rm -rf "$WORK/win" "$WORK/linux"
    mkdir -p "$legacy" "$data"
    case "$windows" in full) echo "windows-db" >"$legacy/velmarant.sqlite3" ;; empty) : >"$legacy/velmarant.sqlite3" ;; esac
    case "$linux" in full) echo "linux-db" >"$data/velmarant.sqlite3" ;; empty) : >"$data/velmarant.sqlite3" ;; esac
    echo "windows-wal" >"$legacy/velmarant.sqlite3-wal"
    : >"$legacy/velmarant.sqlite3-shm"
    own "$WORK/linux"
    run -0 copy_legacy_data "$legacy" "$data"
    if [[ $copied == yes ]]; then
      [ "$output" = "Vorhandene Windows-SQLite-Datenbank wurde erstmals in die isolierte WSL-Distribution uebernommen." ]
      [ "$(cat "$data/velmarant.sqlite3")" = windows-db ]
      [ "$(cat "$data/velmarant.sqlite3-wal")" = windows-wal ]
      [ ! -e "$data/velmarant.sqlite3-shm" ]
    else
      [ "$output" = "WSL-Datenbank bleibt unveraendert; es wird keine vorhandene Datenbank ueberschrieben." ]
      [ "$(cat "$data/velmarant.sqlite3" 2>/dev/null || echo none)" = "$(case "$linux" in full) echo linux-db ;; empty) echo ;; *) echo none ;; esac)" ]
      [ ! -e "$data/velmarant.sqlite3-wal" ]
    fi
  done <<'EOF'
full missing yes
full empty yes
full full no
empty missing no
missing missing no
EOF
}

@test "journals left beside an empty distribution database are moved aside, never replayed or deleted" {
  use_service_user
  local legacy="$WORK/win/data" data="$WORK/linux/data"
  mkdir -p "$legacy" "$data"
  echo "windows-db" >"$legacy/velmarant.sqlite3"
  : >"$data/velmarant.sqlite3"
  echo "foreign-wal" >"$data/velmarant.sqlite3-wal"
  echo "foreign-shm" >"$data/velmarant.sqlite3-shm"
  own "$WORK/linux"
  run -0 copy_legacy_data "$legacy" "$data"
  [ "$(cat "$data/velmarant.sqlite3")" = windows-db ]
  # The Windows copy has no journals, so none may remain next to the copied database.
  [ ! -e "$data/velmarant.sqlite3-wal" ]
  [ ! -e "$data/velmarant.sqlite3-shm" ]
  [ "$(cat "$data"/velmarant.sqlite3-wal.backup-*)" = foreign-wal ]
  [ "$(cat "$data"/velmarant.sqlite3-shm.backup-*)" = foreign-shm ]
}

@test ".env is made from .env.example only when it is missing" {
  mkdir -p "$WORK/root"
  printf 'ACESTEP_API_URL=http://127.0.0.1:8001\n' >"$WORK/root/.env.example"
  create_env_file "$WORK/root"
  cmp "$WORK/root/.env.example" "$WORK/root/.env"
  echo "ACESTEP_API_TOKEN=geheim" >"$WORK/root/.env"
  create_env_file "$WORK/root"
  [ "$(cat "$WORK/root/.env")" = "ACESTEP_API_TOKEN=geheim" ]
}

@test "an engine environment of another or a broken Python is moved aside with a timestamp; 3.12 stays" {
  [ "$(venv_backup_name /h/.venvs/velmarant 20250301-140507)" = /h/.venvs/velmarant.backup-20250301-140507 ]
  local version env="$WORK/.venvs/velmarant"
  for version in 3.11 3.13 broken 3.12; do
    rm -rf "$WORK/.venvs"
    mkdir -p "$env/bin"
    if [[ $version == broken ]]; then
      ln -s "$WORK/missing/python3.11" "$env/bin/python"
    else
      printf '#!/bin/bash\necho %s\n' "$version" >"$env/bin/python"
      chmod +x "$env/bin/python"
    fi
    run -0 move_aside_foreign_env "$env"
    if [[ $version == 3.12 ]]; then
      [ -e "$env/bin/python" ]
      [ -z "$(compgen -G "$env.backup-*")" ]
    else
      [ ! -e "$env" ]
      compgen -G "$env.backup-[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]-[0-9][0-9][0-9][0-9][0-9][0-9]" >/dev/null
      [ -L "$(compgen -G "$env.backup-*")/bin/python" ] || [ -x "$(compgen -G "$env.backup-*")/bin/python" ]
    fi
  done
  # No environment at all: nothing to move.
  rm -rf "$WORK/.venvs"
  run -0 move_aside_foreign_env "$env"
  [ ! -e "$WORK/.venvs" ]
}

# A stand-in curl that records its call and writes the content of $DOWNLOAD to its -o file.
stub_curl() {
  mkdir -p "$WORK/bin"
  cat >"$WORK/bin/curl" <<EOF
#!/bin/bash
echo "curl \$*" >>"$WORK/calls"
while [[ \$# -gt 0 ]]; do [[ \$1 == -o ]] && { printf '%s' "\$DOWNLOAD" >"\$2"; shift; }; shift; done
EOF
  chmod +x "$WORK/bin/curl"
  PATH="$WORK/bin:$PATH"
}

@test "a pinned package is reused only when its digest matches; a bad copy is fetched again and checked" {
  stub_curl
  local file="$WORK/rocdxg.deb" good
  good="$(printf 'package' | sha256sum | cut -d' ' -f1)"
  export DOWNLOAD=package

  printf 'package' >"$file"
  run -0 fetch_pinned https://example.invalid/rocdxg.deb "$file" "$good"
  [ ! -e "$WORK/calls" ]

  printf 'pack' >"$file" # truncated by an interrupted download
  run -0 fetch_pinned https://example.invalid/rocdxg.deb "$file" "$good"
  [ "$(grep -c 'https://example.invalid/rocdxg.deb' "$WORK/calls")" -eq 1 ]
  [ "$(cat "$file")" = package ]

  # A download that does not match the pin stops the run.
  export DOWNLOAD=tampered
  rm "$file"
  run -1 fetch_pinned https://example.invalid/rocdxg.deb "$file" "$good"
  [[ $output == *"FAILED"* ]]

  # Without a pin the package is refused before anything is fetched.
  : >"$WORK/calls"
  run -1 fetch_pinned https://example.invalid/rocdxg.deb "$file" ""
  [ "$output" = $'\nFEHLER: Kein gueltiger SHA-256-Wert fuer rocdxg.deb hinterlegt.' ]
  [ ! -s "$WORK/calls" ]
  # So the shipped script carries both pins, or every installation would stop here.
  [[ $AMDGPU_INSTALL_SHA256 =~ ^[0-9a-f]{64}$ && $ROCDXG_SHA256 =~ ^[0-9a-f]{64}$ ]]
}

@test "the engine archive is the tested release unless another commit is set; a malformed commit is refused" {
  [ "$ACE_COMMIT" = dce621408bee8c31b4fcf4811682eb9359e1bc94 ]
  set_ace_archive_url
  [ "$ACE_URL" = "https://github.com/ace-step/ACE-Step-1.5/archive/dce621408bee8c31b4fcf4811682eb9359e1bc94.zip" ]
  ACE_COMMIT=0123456789abcdef0123456789abcdef01234567
  set_ace_archive_url
  [ "$ACE_URL" = "https://github.com/ace-step/ACE-Step-1.5/archive/0123456789abcdef0123456789abcdef01234567.zip" ]
  ACE_COMMIT="main/../../evil"
  run -1 set_ace_archive_url
  [ "$output" = $'\nFEHLER: Ungueltiger ACE-Step-Commit: main/../../evil' ]
}

@test "the Windows root: base64 wins, the legacy variable is the fallback, a bad or missing value stops" {
  ZIVURERORED_WINDOWS_ROOT_B64="$(printf '%s' '/mnt/c/Users/Jürgen Groß/zivurerored' | base64 -w0)"
  VELMARANT_WINDOWS_ROOT=/mnt/c/old
  decode_windows_root
  [ "$WIN_ROOT" = '/mnt/c/Users/Jürgen Groß/zivurerored' ]
  ZIVURERORED_WINDOWS_ROOT_B64=""
  decode_windows_root
  [ "$WIN_ROOT" = /mnt/c/old ]
  ZIVURERORED_WINDOWS_ROOT_B64='%%%'
  run -1 decode_windows_root
  [ "$output" = $'\nFEHLER: ZIVURERORED_WINDOWS_ROOT_B64 konnte nicht dekodiert werden.' ]
  VELMARANT_WINDOWS_ROOT=""
  ZIVURERORED_WINDOWS_ROOT_B64=""
  run -1 decode_windows_root
  [ "$output" = $'\nFEHLER: ZIVURERORED_WINDOWS_ROOT fehlt; Installer aus Windows starten.' ]
}

@test "a failing self-check ends the run through the trap and leaves no throw-away data folder" {
  use_service_user
  local root="$WORK/root" cache="$WORK/home/.cache/zivurerored"
  mkdir -p "$root/app" "$root/tools" "$cache"
  own "$WORK/home"
  printf '#!/bin/bash\necho "data=$ZIVURERORED_DATA_DIR" >"%s/seen"; [ -d "$ZIVURERORED_DATA_DIR" ]; exit 7\n' \
    "$WORK" >"$root/app/main"
  chmod +x "$root/app/main"
  run -7 bash -c '
    source "$1"
    WIN_ROOT="$2" BOOT_HOME="$3" SERVICE_USER="$4"
    derive_paths
    PY=python3
    set -euo pipefail
    trap on_error ERR
    set -E
    check_app_isolated
    echo "not reached"' _ "$SCRIPT" "$root" "$WORK/home" "$SERVICE_USER"
  [[ $output == *"[FEHLER] WSL-Installation abgebrochen (Exitcode 7), Zeile "[0-9]*"."* ]]
  [[ $output == *"Windows-Log: $root/logs/wsl-install.log"* ]]
  [[ $output != *"not reached"* ]]
  # The self-check saw the throw-away folder, which is gone now.
  [[ $(cat "$WORK/seen") == "data=$cache/test-data."?????? ]]
  [ -z "$(ls -A "$cache")" ]
}

@test "free space is measured on the file system that will hold the service home, before it exists too" {
  # The real df refuses a path that does not exist.
  [[ $(free_kib "$WORK/home/velmarant") =~ ^[0-9]+$ ]]
  # It measures the nearest existing parent, not some folder further up.
  stub df 'echo "$*" >"'"$WORK"'/df-args"; printf "Filesystem 1024-blocks Used Available Capacity Mounted on\n/dev/sdc 1 1 31457280 1%% /\n"'
  mkdir "$WORK/home"
  [ "$(free_kib "$WORK/home/velmarant")" = 31457280 ]
  [ "$(cat "$WORK/df-args")" = "-Pk -- $WORK/home" ]
}

@test "a home left to root is given to the user with the skeleton files it lacks; nothing is overwritten or followed" {
  needs_root
  use_service_user
  BOOT_HOME="$WORK/home" SKEL_DIR="$WORK/skel"
  local before
  mkdir -p "$SKEL_DIR/.config/app" "$WORK/outside"
  echo "skeleton bashrc" >"$SKEL_DIR/.bashrc"
  echo "skeleton profile" >"$SKEL_DIR/.profile"
  echo "skeleton logout" >"$SKEL_DIR/.bash_logout"
  echo "skeleton config" >"$SKEL_DIR/.config/app/settings"
  echo "root's file" >"$WORK/outside/file"
  # As an earlier release left it: made by root before the user, with a file of its own and a link.
  mkdir "$BOOT_HOME"
  echo "own profile" >"$BOOT_HOME/.profile"
  ln -s "$WORK/outside/file" "$BOOT_HOME/.bash_logout"
  before="$(snapshot "$WORK/outside")"
  repair_service_home >"$WORK/out"
  grep -qxF "Vorhandenes Home-Verzeichnis wird an nobody uebergeben: $BOOT_HOME" "$WORK/out"
  [ "$(stat -c %U "$BOOT_HOME")" = nobody ]
  [ "$(cat "$BOOT_HOME/.bashrc")" = "skeleton bashrc" ]
  [ "$(stat -c %U "$BOOT_HOME/.bashrc")" = nobody ]
  [ "$(stat -c %U "$BOOT_HOME/.config/app/settings")" = nobody ]
  [ "$(cat "$BOOT_HOME/.profile")" = "own profile" ]
  [ "$(readlink "$BOOT_HOME/.bash_logout")" = "$WORK/outside/file" ]
  unchanged "$WORK/outside" "$before"

  # A missing home is made and filled the same way.
  rm -rf "$BOOT_HOME"
  repair_service_home >"$WORK/out"
  [ "$(stat -c %U "$BOOT_HOME")" = nobody ]
  [ "$(cat "$BOOT_HOME/.bash_logout")" = "skeleton logout" ]
}

@test "a link put where one of the installer's folders belongs is replaced by a real folder; nothing outside changes" {
  needs_root
  make_home
  local planted before
  mkdir -p "$WORK/outside/music"
  echo "root's file" >"$WORK/outside/passwd"
  for planted in Velmarant-Studio/data Velmarant-Studio/data/music Velmarant-Studio/data/runtime-home/.config \
    .cache/zivurerored engine; do
    rm -rf "${BOOT_HOME:?}"/{.venvs,.cache,engine,Velmarant-Studio}
    mkdir -p "$(dirname "$BOOT_HOME/$planted")"
    own "$BOOT_HOME"
    ln -s "$WORK/outside" "$BOOT_HOME/$planted"
    before="$(snapshot "$WORK/outside")"
    step_user_and_dirs >"$WORK/out" 2>&1
    unchanged "$WORK/outside" "$before" || { echo "$planted"; false; }
    [[ -d $BOOT_HOME/$planted && ! -L $BOOT_HOME/$planted ]]
    [ "$(stat -c %U "$BOOT_HOME/$planted")" = nobody ]
    [ -d "$DATA_DIR/runtime-home/.config/miopen/miopen-lockfiles" ]
    grep -qxF "WARNUNG: $BOOT_HOME/$planted war ein symbolischer Link auf $WORK/outside; er wird durch einen echten Ordner ersetzt." "$WORK/out"
  done
  # A file where a folder belongs may be the user's: it stops the run and stays.
  rm -rf "$DATA_DIR/music"
  echo "song" >"$DATA_DIR/music"
  run -1 step_user_and_dirs
  [[ $output == *"FEHLER: $DATA_DIR/music ist kein Ordner; bitte entfernen oder umbenennen."* ]]
  [ "$(cat "$DATA_DIR/music")" = song ]
}

@test "the legacy copy writes as the service user, so links in the data folder lead it nowhere" {
  needs_root
  use_service_user
  local legacy="$WORK/win/data" data="$WORK/linux/data" before
  mkdir -p "$legacy/music/album" "$legacy/voices" "$data/music" "$WORK/outside"
  : >"$WORK/outside/velmarant.sqlite3" # empty, so it counts as no database yet
  echo "new" >"$legacy/music/album/b.mp3"
  echo "voice" >"$legacy/voices/v.wav"
  echo "windows-db" >"$legacy/velmarant.sqlite3"
  own "$WORK/linux"
  ln -s "$WORK/outside" "$data/music/album"
  ln -s "$WORK/outside" "$data/voices"
  ln -s "$WORK/outside/velmarant.sqlite3" "$data/velmarant.sqlite3"
  before="$(snapshot "$WORK/outside")"
  copy_legacy_data "$legacy" "$data" >"$WORK/out"
  unchanged "$WORK/outside" "$before"
  grep -qxF "WSL-Datenbank bleibt unveraendert; es wird keine vorhandene Datenbank ueberschrieben." "$WORK/out"
  [ "$(readlink "$data/velmarant.sqlite3")" = "$WORK/outside/velmarant.sqlite3" ]
}

@test "the throw-away data folder is made in the real cache folder, never through a link in its place" {
  needs_root
  make_home
  WIN_ROOT="$WORK/root" PY=python3
  local before
  mkdir -p "$WIN_ROOT/app" "$WIN_ROOT/tools" "$BOOT_HOME/.cache" "$WORK/outside"
  own "$BOOT_HOME"
  ln -s "$WORK/outside" "$CACHE_DIR"
  printf '#!/bin/bash\nrealpath -- "$ZIVURERORED_DATA_DIR" >>"%s/seen"\n' "$WORK" >"$WIN_ROOT/app/main"
  cp "$WIN_ROOT/app/main" "$WIN_ROOT/tools/launcher"
  chmod +x "$WIN_ROOT/app/main" "$WIN_ROOT/tools/launcher"
  before="$(snapshot "$WORK/outside")"
  check_app_isolated >"$WORK/out"
  unchanged "$WORK/outside" "$before"
  [[ -d $CACHE_DIR && ! -L $CACHE_DIR ]]
  [[ $(head -n 1 "$WORK/seen") == "$CACHE_DIR/test-data."?????? ]]
  [ -z "$(ls -A "$CACHE_DIR")" ]
}

@test "the hand-over gives the tree to the user without following a link in it or on the way to it" {
  needs_root
  make_home
  WIN_ROOT="$WORK/root" WSL_CONF="$WORK/wsl.conf"
  local planted before
  mkdir -p "$WIN_ROOT" "$WORK/outside/data/music" "$WORK/outside/logs"
  for planted in Velmarant-Studio Velmarant-Studio/data/music/album .venvs/velmarant/lib; do
    rm -rf "${BOOT_HOME:?}"/{.venvs,.cache,engine,Velmarant-Studio}
    mkdir -p "$BOOT_HOME/.venvs/velmarant" "$BOOT_HOME/.cache" "$ENGINE_ROOT/ACE-Step-1.5" "$LOG_DIR" "$DATA_DIR/music"
    touch "$ENGINE_ROOT/ACE-Step-1.5/pyproject.toml" # made by root, like the engine source
    [[ $planted != Velmarant-Studio ]] || rm -rf "$STUDIO_DIR"
    ln -s "$WORK/outside" "$BOOT_HOME/$planted"
    before="$(snapshot "$WORK/outside")"
    hand_over_to_service_user >"$WORK/out"
    unchanged "$WORK/outside" "$before" || { echo "$planted"; false; }
    [ "$(stat -c %U "$ENGINE_ROOT/ACE-Step-1.5/pyproject.toml")" = nobody ]
    [[ -d $DATA_DIR && ! -L $DATA_DIR ]]
    [ "$(stat -c %U "$DATA_DIR")" = nobody ]
    # A link inside stays a link, now the user's own.
    [[ $planted == Velmarant-Studio || $(stat -c %U "$BOOT_HOME/$planted") == nobody ]]
  done
}

# Writes a rocminfo stand-in into <dir> that names <label> as the card.
fake_rocminfo() {
  mkdir -p "$1"
  printf '#!/bin/bash\nprintf "%%s\\n" "Agent 2" "  Name: gfx1100" "  Marketing Name: %s"\n' "$2" >"$1/rocminfo"
  chmod +x "$1/rocminfo"
}

@test "rocminfo is taken from ROCm's folder off the PATH, else from the PATH, else installed and looked up again" {
  local where
  ROCM_DIR="$WORK/rocm" DXG_DEVICE="$WORK/dxg" GPU_LOG="$WORK/gpu-check.log"
  : >"$DXG_DEVICE"
  stub ldconfig ''
  # The package puts the program into ROCm's folder, which is not on the PATH.
  stub apt-get 'echo "apt-get $*" >>"'"$WORK"'/calls"
    printf "#!/bin/bash\necho \"  Marketing Name: installed\"; echo gfx1100\n" >"'"$ROCM_DIR"'/bin/rocminfo"
    chmod +x "'"$ROCM_DIR"'/bin/rocminfo"'
  for where in rocm-folder path installed; do
    rm -rf "$WORK/rocm" "$WORK/path" "$WORK/calls"
    mkdir -p "$WORK/rocm/bin"
    case "$where" in
      rocm-folder) fake_rocminfo "$WORK/rocm/bin" "$where" ;;
      path) fake_rocminfo "$WORK/path" "$where" ;;
    esac
    PATH="$WORK/bin:$WORK/path:/usr/bin:/bin" step_gpu_check >"$WORK/out"
    grep -qxF "  Marketing Name: $where" "$WORK/out" || { echo "$where"; cat "$WORK/out"; false; }
    if [[ $where == installed ]]; then
      [ "$(cat "$WORK/calls")" = "apt-get install -y rocminfo" ]
    else
      [ ! -e "$WORK/calls" ]
    fi
  done
}

# A Python without PyTorch that finds what the root check imports: tiny stand-ins for PyTorch and
# the training libraries, and an engine tree whose training parser is shaped like the one of
# ACE-Step v0.1.8 (its fixed subcommand requires a dataset and an output folder).
engine_fixture() {
  local lib="$WORK/pylib" engine="$WORK/engine" name
  mkdir -p "$lib/torch" "$lib/vector_quantize_pytorch" "$engine/acestep/training_v2/cli"
  for name in peft lightning tensorboard safetensors; do
    mkdir -p "$lib/$name"
    : >"$lib/$name/__init__.py"
  done
  cat >"$lib/torch/__init__.py" <<'EOF'
class version:
    hip = "7.2.1"


class cuda:
    @staticmethod
    def is_available():
        return True

    @staticmethod
    def get_device_name(index):
        return "AMD Radeon RX 7900 XT"
EOF
  echo "class LFQ: pass" >"$lib/vector_quantize_pytorch/__init__.py"
  : >"$engine/acestep/__init__.py"
  : >"$engine/acestep/api_server.py"
  echo "class AceStepHandler: pass" >"$engine/acestep/handler.py"
  : >"$engine/acestep/training_v2/__init__.py"
  : >"$engine/acestep/training_v2/cli/__init__.py"
  cat >"$engine/acestep/training_v2/cli/args.py" <<'EOF'
import argparse


def build_root_parser():
    root = argparse.ArgumentParser(prog="train.py")
    root.add_argument("--plain", action="store_true")
    root.add_argument("--yes", "-y", action="store_true")
    commands = root.add_subparsers(dest="subcommand", required=True)
    fixed = commands.add_parser("fixed")
    fixed.add_argument("--checkpoint-dir", required=True)
    fixed.add_argument("--model-variant", default="turbo")
    fixed.add_argument("--dataset-dir", required=True)
    fixed.add_argument("--output-dir", required=True)
    fixed.add_argument("--preprocess", action="store_true")
    fixed.add_argument("--tensor-output")
    return root
EOF
  ENGINE_DIR="$engine"
  PY="$(command -v python3)"
  export PYTHONPATH="$lib" PYTHONDONTWRITEBYTECODE=1
}

@test "the root check parses the fixed training command with the folders the engine's parser requires" {
  engine_fixture
  run -0 check_engine_as_root
  local line
  for line in "GPU als root: AMD Radeon RX 7900 XT" "ACE-Step handler/API: import OK" \
    "LoRA training dependencies and fixed CLI: import/argument check OK" "LFQ: import OK"; do
    [[ $output == *"$line"* ]] || { echo "$output"; false; }
  done
  # A parser that gives back something other than what was asked for fails the check.
  sed -i 's/"--model-variant", default="turbo"/"--model-variant", dest="variant", default="turbo"/' \
    "$ENGINE_DIR/acestep/training_v2/cli/args.py"
  run -1 check_engine_as_root
  [[ $output == *"Trainings-CLI liefert unerwartete Argumente: "* ]]
}
