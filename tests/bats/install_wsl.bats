#!/usr/bin/env bats
# The pieces of tools/install_wsl.sh, loaded from the script (its main does not run when it is
# sourced), in temporary folders. The whole run with stand-ins for every outside program is in
# install_wsl_dry_run.bats.

# Stand-ins and inner shells get single-quoted code; output comes from run.
# shellcheck disable=SC2016,SC2154

bats_require_minimum_version 1.5.0

SCRIPT="$BATS_TEST_DIRNAME/../../tools/install_wsl.sh"

setup() {
  # shellcheck source=tools/install_wsl.sh
  source "$SCRIPT"
  WORK="$BATS_TEST_TMPDIR"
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
  local legacy="$WORK/win/data" data="$WORK/linux/data"
  mkdir -p "$legacy/music/album" "$legacy/voices" "$legacy/takes" "$data/music"
  echo "windows" >"$legacy/music/a.mp3"
  echo "new" >"$legacy/music/album/b.mp3"
  echo "voice" >"$legacy/voices/v.wav"
  echo "linux" >"$data/music/a.mp3"
  run -0 copy_legacy_data "$legacy" "$data"
  [ "$(cat "$data/music/a.mp3")" = linux ]
  [ "$(cat "$data/music/album/b.mp3")" = new ]
  [ "$(cat "$data/voices/v.wav")" = voice ]
  [ -d "$data/takes" ]
}

@test "the legacy database is copied only over a missing or empty one, with its non-empty journals" {
  local legacy="$WORK/win/data" data="$WORK/linux/data" windows linux copied
  # windows database | linux database | copied?
  while read -r windows linux copied; do
    rm -rf "$WORK/win" "$WORK/linux"
    mkdir -p "$legacy" "$data"
    case "$windows" in full) echo "windows-db" >"$legacy/velmarant.sqlite3" ;; empty) : >"$legacy/velmarant.sqlite3" ;; esac
    case "$linux" in full) echo "linux-db" >"$data/velmarant.sqlite3" ;; empty) : >"$data/velmarant.sqlite3" ;; esac
    echo "windows-wal" >"$legacy/velmarant.sqlite3-wal"
    : >"$legacy/velmarant.sqlite3-shm"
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
  local legacy="$WORK/win/data" data="$WORK/linux/data"
  mkdir -p "$legacy" "$data"
  echo "windows-db" >"$legacy/velmarant.sqlite3"
  : >"$data/velmarant.sqlite3"
  echo "foreign-wal" >"$data/velmarant.sqlite3-wal"
  echo "foreign-shm" >"$data/velmarant.sqlite3-shm"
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
  local root="$WORK/root"
  mkdir -p "$root/app" "$root/tools" "$WORK/cache"
  printf '#!/bin/bash\necho "data=$ZIVURERORED_DATA_DIR" >"%s/seen"; [ -d "$ZIVURERORED_DATA_DIR" ]; exit 7\n' \
    "$WORK" >"$root/app/main"
  chmod +x "$root/app/main"
  run -7 bash -c '
    source "$1"
    WIN_ROOT="$2" CACHE_DIR="$3" LOG_FILE="$2/logs/wsl-install.log" PY=python3
    set -euo pipefail
    trap on_error ERR
    set -E
    check_app_isolated
    echo "not reached"' _ "$SCRIPT" "$root" "$WORK/cache"
  [[ $output == *"[FEHLER] WSL-Installation abgebrochen (Exitcode 7), Zeile "[0-9]*"."* ]]
  [[ $output == *"Windows-Log: $root/logs/wsl-install.log"* ]]
  [[ $output != *"not reached"* ]]
  # The self-check saw the throw-away folder, which is gone now.
  [[ $(cat "$WORK/seen") == "data=$WORK/cache/test-data."?????? ]]
  [ -z "$(ls -A "$WORK/cache")" ]
}
