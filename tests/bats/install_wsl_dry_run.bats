#!/usr/bin/env bats
# tools/install_wsl.sh from start to end in a temporary root: the service home, /opt/rocm, /dev/dxg,
# /etc/skel and /etc/wsl.conf are folders and files below it, and every outside program (apt-get,
# curl, df, useradd, chown, rocminfo, python3.12, the engine interpreter, runuser, the extractor,
# the studio server and the supervisor) is a stand-in that records its call. Nothing is downloaded
# or installed.

# Stand-ins get single-quoted code; output comes from run.
# shellcheck disable=SC2016,SC2154

bats_require_minimum_version 1.5.0

SCRIPT="$BATS_TEST_DIRNAME/../../tools/install_wsl.sh"

setup() {
  T="$BATS_TEST_TMPDIR"
  ROOT="$T/mnt/c/Users/Jürgen Groß/zivurerored"
  BOOT="$T/home/velmarant"
  STUBS="$T/stubs"
  CALLS="$T/calls"
  mkdir -p "$ROOT/app" "$ROOT/tools" "$ROOT/data/music" "$STUBS" "$T/opt/rocm" "$T/etc/skel" "$T/dev" "$T/home"
  echo "# skeleton bashrc" >"$T/etc/skel/.bashrc"
  echo "# skeleton profile" >"$T/etc/skel/.profile"
  : >"$T/dev/dxg"
  echo "# nothing for the engine" >"$ROOT/requirements.txt"
  printf 'ACESTEP_API_URL=http://127.0.0.1:8001\nACESTEP_API_TOKEN=\n' >"$ROOT/.env.example"
  echo "legacy song" >"$ROOT/data/music/old.mp3"
  echo "legacy db" >"$ROOT/data/velmarant.sqlite3"
  echo "old wsl.conf" >"$T/etc/wsl.conf"
  printf '#!/bin/bash\necho "scripts are checked"\n' >"$ROOT/tools/start_wsl.sh"

  # Programs of the project tree.
  program "$ROOT/app/main" '[[ -d $ZIVURERORED_DATA_DIR ]] || exit 9; [[ ${FAIL_AT:-} != self-check ]] || exit 5'
  program "$ROOT/tools/launcher" '[[ -d $ZIVURERORED_DATA_DIR ]] || exit 9'
  program "$ROOT/tools/extract_acestep" '
    for f in acestep/api_server.py acestep/api/server_cli.py acestep/api/http/release_task_route.py \
      acestep/handler.py acestep/inference.py acestep/llm_inference.py requirements-rocm.txt pyproject.toml; do
      mkdir -p "$3/$(dirname "$f")"; echo "source" >"$3/$f"
    done
    printf "torch\ntorchao>=0.10\ntorchcodec\ntorchaudio\n" >"$3/requirements-rocm-linux.txt"
    echo "ACE-Step erfolgreich installiert: $3"'

  # Outside programs of the distribution.
  program "$STUBS/id" '[[ $* == -u ]] && { echo 0; exit 0; }; [[ -e '"$T"'/user-exists ]] || exit 1; echo 1001'
  # Like Ubuntu's: a home that exists already is neither filled nor given to the new user.
  program "$STUBS/useradd" 'home='"$T"'/home/${*: -1}
    : >'"$T"'/user-exists
    if [[ -e $home ]]; then
      echo "useradd: warning: the home directory $home already exists." >&2
      echo "useradd: Not copying any file from skel directory into it." >&2
    else
      mkdir -- "$home" && cp -a '"$T"'/etc/skel/. "$home/"
    fi'
  program "$STUBS/df" '[[ -e ${*: -1} ]] || { echo "df: ${*: -1}: No such file or directory" >&2; exit 1; }
    echo "Filesystem 1024-blocks Used Available Capacity Mounted on"; echo "/dev/sdc 1055762868 1 ${FREE_KIB:-41943040} 1% /"'
  program "$STUBS/apt-get" '[[ $* == *rocdxg-roct_1.2.2_amd64.deb* ]] || exit 0
    mkdir -p '"$T"'/opt/rocm/lib '"$T"'/opt/rocm/share/rocdxg
    echo lib >'"$T"'/opt/rocm/lib/librocdxg.so; echo conf >'"$T"'/opt/rocm/share/rocdxg/dids.conf'
  program "$STUBS/curl" 'while [[ $# -gt 1 ]]; do [[ $1 == -o ]] && out=$2; shift; done
    case "$1" in *amdgpu-install*) printf amdgpu-package ;; *rocdxg*) printf rocdxg-package ;; *) printf zip ;; esac >"$out"'
  program "$STUBS/getent" '[[ $2 == render ]]'
  program "$STUBS/usermod" ''
  # chown records where it ran too: the installer hands folders over from inside them.
  printf '#!/bin/bash\necho "chown $* (in $PWD)" >>"%s"\n' "$CALLS" >"$STUBS/chown"
  chmod +x "$STUBS/chown"
  program "$STUBS/ldconfig" ''
  # ROCm's own folder, which root's PATH need not name.
  program "$T/opt/rocm/bin/rocminfo" '[[ ${FAIL_AT:-} != rocminfo ]] || { echo "HSA_STATUS_ERROR_OUT_OF_RESOURCES"; exit 1; }
    printf "%s\n" "Agent 2" "  Name: ${GPU_NAME:-gfx1100}" "  Marketing Name: ${MARKETING:-AMD Radeon RX 7900 XT}"'
  program "$STUBS/runuser" 'while [[ $1 != -- ]]; do shift; done; shift; exec "$@"'
  program "$STUBS/python3.12" 'mkdir -p "$3/bin"; cp '"$STUBS"'/engine-python "$3/bin/python"'
  # The engine interpreter: the pip installs put a torch lib folder with the bundled HSA runtime in
  # place; the check programs (read from standard input) print what the real ones print.
  program "$STUBS/engine-python" '
    site="$(dirname "$0")/../lib/python3.12/site-packages"
    case "$1 $2" in
      "--version "*) echo "Python 3.12.3" ;;
      "-c "*) case "$2" in *version_info*) echo 3.12 ;; *) [[ ${FAIL_AT:-} != service-gpu ]] || exit 1
        echo "GPU als Dienstbenutzer: AMD Radeon RX 7900 XT" ;; esac ;;
      "-m pip")
        if [[ $3 == show ]]; then echo "Location: $site"; exit 0; fi
        if [[ $* == *torch-2.9.1* ]]; then
          mkdir -p "$site/torch/lib"; touch "$site/torch/lib/libhsa-runtime64.so" "$site/torch/lib/libhsa-runtime64.so.1" "$site/torch/lib/libtorch.so"
        fi
        if [[ $* == *requirements-rocm-zivurerored.txt* ]]; then cp "${@: -1}" '"$T"'/installed-requirements; fi ;;
      "-m py_compile") ;;
      "- ")
        code="$(cat)"
        case "$code" in
          *"PyTorch GPU verification"*) echo "PyTorch GPU verification:"
            [[ ${FAIL_AT:-} != torch-gpu ]] || { echo "PyTorch kann die AMD-GPU nicht verwenden"; exit 1; }
            echo "GPU: AMD Radeon RX 7900 XT" ;;
          *LFQ*) echo "GPU als root: AMD Radeon RX 7900 XT"; echo "ACE-Step handler/API: import OK"
            echo "LoRA training dependencies and fixed CLI: import/argument check OK"; echo "LFQ: import OK" ;;
        esac ;;
    esac'
}

# Writes an executable stand-in that records its name and arguments, then runs <body>.
program() {
  mkdir -p "$(dirname "$1")"
  printf '#!/bin/bash\necho "%s $*" >>"%s"\n%s\n' "${1##*/}" "$CALLS" "$2" >"$1"
  chmod +x "$1"
}

# Runs the installer's main with the distribution's places moved below the temporary root and the
# stand-ins first on the PATH.
provision() {
  run env -i PATH="$STUBS:/usr/bin:/bin" ZIVURERORED_WINDOWS_ROOT_B64="$(printf '%s' "$ROOT" | base64 -w0)" \
    "$@" bash -c '
    source "$1"
    BOOT_HOME="$2/home/velmarant" ROCM_DIR="$2/opt/rocm" DXG_DEVICE="$2/dev/dxg" WSL_CONF="$2/etc/wsl.conf"
    SKEL_DIR="$2/etc/skel"
    AMDGPU_INSTALL_SHA256="$(printf amdgpu-package | sha256sum | cut -d" " -f1)"
    ROCDXG_SHA256="$(printf rocdxg-package | sha256sum | cut -d" " -f1)"
    main' _ "$SCRIPT" "$T"
}

# Prints the lines of the output that introduce a step, without their time stamps.
titles() {
  sed -n 's/^\[[0-9-]* [0-9:]*\] //p' <<<"$output"
}

@test "a fresh distribution is provisioned step by step, and the log on the Windows side has it all" {
  provision
  [ "$status" -eq 0 ] || { echo "$output"; false; }
  diff -u - <(titles) <<'EOF'
ZivurErored 1.1.5 - Linux/WSL Installer
1/8 - Ubuntu- und Systemvoraussetzungen
2/8 - Benutzer und isolierte Verzeichnisse
3/8 - ROCm 7.2.1 und AMD ROCDXG-Bridge fuer WSL installieren
4/8 - ROCm-WSL-GPU-Bridge und /dev/dxg pruefen
5/8 - ACE-Step 1.5 Quelle herunterladen und vollstaendig pruefen
6/8 - Eigenstaendige Python-3.12-Umgebung erstellen
7/8 - AMD PyTorch 2.9.1 / ROCm 7.2.1 installieren
Entferne die mitgelieferte libhsa-runtime64 aus dem PyTorch-Wheel (AMD-WSL-Vorgabe)
8/8 - ACE-Step- und nuvrastudio-Abhaengigkeiten installieren
Nachinstallation - Import-, Syntax- und App-Funktionstests
GPU-Zugriff mit dem spaeteren Dienstbenutzer pruefen
Vorhandene lokale Songs, Stimmen und Datenbank uebernehmen
Nachinstallation - Import-, Syntax- und App-Funktionstests (isolierte Testdatenbank)
Umgebung in Linux-Benutzerkonto uebertragen
INSTALLATION ABGESCHLOSSEN - ACE-Step-API wird beim Start der Anwendung gestartet.
EOF
  local line
  while IFS= read -r line; do
    [[ $output == *"$line"* ]] || { echo "missing: $line"; false; }
  done <<EOF
Windows-Projektordner: $ROOT
Freier Speicherplatz in der nuvrastudio-WSL-Umgebung: 40 GB
9 von 9 zentralen ACE-Step-Dateien vorhanden.
GPU als root: AMD Radeon RX 7900 XT
GPU als Dienstbenutzer: AMD Radeon RX 7900 XT
Vorhandene Windows-SQLite-Datenbank wurde erstmals in die isolierte WSL-Distribution uebernommen.
Protokolle: $ROOT/logs/wsl-install.log, $ROOT/logs/pip-install.log, $ROOT/logs/gpu-check.log, $ROOT/logs/ace-extract.log
Modelle werden bei der ersten Generierung heruntergeladen.
EOF
  # Everything the console saw is in the Windows-side log.
  grep -qF "INSTALLATION ABGESCHLOSSEN" "$ROOT/logs/wsl-install.log"
  grep -qF "ACE-Step erfolgreich installiert: $BOOT/engine/ACE-Step-1.5" "$ROOT/logs/ace-extract.log"
  grep -qF "libhsa-runtime64.so.1" "$ROOT/logs/gpu-check.log"

  # The order of the package work: the disk check before any install; ROCm before ROCDXG.
  grep -E '^(df|apt-get|curl|useradd|usermod|extract_acestep|python3.12|main|launcher)' "$CALLS" |
    sed -E 's/^curl .*(amdgpu-install|rocdxg-roct|[0-9a-f]{40}\.zip).*/curl \1/; s# /[^ ]*/(amdgpu-install|rocdxg-roct)_[^ ]*\.deb$# \1#
      s/^(apt-get install -y --no-install-recommends).*/\1/; s/^(python3.12|extract_acestep|df) .*/\1/' >"$T/order"
  diff -u - "$T/order" <<'EOF'
df
apt-get update
apt-get install -y --no-install-recommends
useradd -m -s /bin/bash velmarant
curl amdgpu-install
apt-get install -y amdgpu-install
apt-get update
apt-get install -y python3-setuptools python3-wheel rocm
curl rocdxg-roct
apt-get install -y rocdxg-roct
usermod -a -G render velmarant
curl dce621408bee8c31b4fcf4811682eb9359e1bc94.zip
extract_acestep
python3.12
main --self-check
launcher --self-check
EOF

  [ -z "$(compgen -G "$BOOT/.venvs/velmarant/lib/python3.12/site-packages/torch/lib/libhsa-runtime64.so*")" ]
  [ -e "$BOOT/.venvs/velmarant/lib/python3.12/site-packages/torch/lib/libtorch.so" ]
  diff -u - "$T/installed-requirements" <<<$'torch\ntorchaudio'
  [ "$(cat "$BOOT/Velmarant-Studio/data/music/old.mp3")" = "legacy song" ]
  [ "$(cat "$BOOT/Velmarant-Studio/data/velmarant.sqlite3")" = "legacy db" ]
  [ -d "$BOOT/Velmarant-Studio/data/runtime-home/.config/miopen/miopen-lockfiles" ]
  [ -d "$BOOT/Velmarant-Studio/data/runtime-home/.cache/zivurerored" ]
  # The user was made before anything in its home, so useradd filled the home.
  [ "$(cat "$BOOT/.bashrc")" = "# skeleton bashrc" ]
  [[ $output != *"already exists"* ]]
  grep -qxF "chown -h -- velmarant: data (in $BOOT/Velmarant-Studio)" "$CALLS"
  local dir
  for dir in .venvs .cache engine Velmarant-Studio/logs Velmarant-Studio/data; do
    grep -qxF "chown -R -P -- velmarant: . (in $BOOT/$dir)" "$CALLS" || { echo "$dir"; false; }
  done
  [ "$(head -n 2 "$T/etc/wsl.conf")" = $'[boot]\nsystemd=false' ]
  [ "$(grep -c "old wsl.conf" "$T/etc/wsl.conf")" -eq 0 ]
  cmp "$ROOT/.env.example" "$ROOT/.env"
  [ -z "$(compgen -G "$BOOT/.cache/zivurerored/test-data.*")" ]
}

@test "a re-run reuses the verified packages and a complete engine, and keeps user data and .env" {
  provision
  [ "$status" -eq 0 ]
  echo "local change" >>"$BOOT/engine/ACE-Step-1.5/acestep/handler.py"
  echo "ACESTEP_API_TOKEN=geheim" >"$ROOT/.env"
  echo "newer linux db" >"$BOOT/Velmarant-Studio/data/velmarant.sqlite3"
  : >"$CALLS"
  provision
  [ "$status" -eq 0 ] || { echo "$output"; false; }
  [ "$(grep -cE '^(curl|extract_acestep|python3.12|useradd) ' "$CALLS")" -eq 0 ]
  [[ $(cat "$BOOT/engine/ACE-Step-1.5/acestep/handler.py") == *"local change" ]]
  [ "$(cat "$ROOT/.env")" = "ACESTEP_API_TOKEN=geheim" ]
  [ "$(cat "$BOOT/Velmarant-Studio/data/velmarant.sqlite3")" = "newer linux db" ]
  [[ $output == *"WSL-Datenbank bleibt unveraendert; es wird keine vorhandene Datenbank ueberschrieben."* ]]
}

@test "each failing check stops the run at its step with its message and exit status" {
  local case expected_status message last_title shown settings
  # stand-in setting | exit status | message | last step reached | also shown
  while IFS='|' read -r case expected_status message last_title shown; do
    rm -rf "$BOOT" "$ROOT/logs"
    : >"$CALLS"
    read -ra settings <<<"$case"
    provision "${settings[@]}"
    [ "$status" -eq "$expected_status" ] || { echo "$case: $status"; echo "$output"; false; }
    [[ $output == *"$message"* && $output == *"$shown"* ]] || { echo "$case: $output"; false; }
    [ "$(titles | tail -n 1)" = "$last_title" ] || { echo "$case"; titles; false; }
    [ -z "$(compgen -G "$BOOT/.cache/zivurerored/test-data.*")" ]
  done <<'EOF'
FREE_KIB=26214399|1|FEHLER: Auf dem Laufwerk der neuen WSL-Distribution werden mindestens 25 GB freier Speicher benoetigt.|1/8 - Ubuntu- und Systemvoraussetzungen
GPU_NAME=gfx1030 MARKETING=AMD-Radeon-RX-6800|1|FEHLER: Die RX 7900 XT (gfx1100) wurde von ROCm nicht erkannt. Bitte AMD WSL-Treiber und ROCDXG prüfen; siehe gpu-check.log.|4/8 - ROCm-WSL-GPU-Bridge und /dev/dxg pruefen|Name: gfx1030
FAIL_AT=rocminfo|1|FEHLER: rocminfo erkennt keinen nutzbaren ROCm-GPU-Agenten. Siehe gpu-check.log.|4/8 - ROCm-WSL-GPU-Bridge und /dev/dxg pruefen|HSA_STATUS_ERROR_OUT_OF_RESOURCES
FAIL_AT=torch-gpu|1|FEHLER: AMD-PyTorch erkennt die GPU nicht. Siehe gpu-check.log und pip-install.log.|Entferne die mitgelieferte libhsa-runtime64 aus dem PyTorch-Wheel (AMD-WSL-Vorgabe)|PyTorch kann die AMD-GPU nicht verwenden
FAIL_AT=service-gpu|1|FEHLER: Der Dienstbenutzer kann die AMD-GPU nicht verwenden. Siehe gpu-check.log.|GPU-Zugriff mit dem spaeteren Dienstbenutzer pruefen|
ZIVURERORED_ACESTEP_SHA256=0000000000000000000000000000000000000000000000000000000000000000|1|ACE-Step-1.5-source.zip: FAILED|5/8 - ACE-Step 1.5 Quelle herunterladen und vollstaendig pruefen
FAIL_AT=self-check|5|[FEHLER] WSL-Installation abgebrochen (Exitcode 5), Zeile|Nachinstallation - Import-, Syntax- und App-Funktionstests (isolierte Testdatenbank)
EOF
  # Too little space stops the run before anything is installed.
  : >"$CALLS"
  provision FREE_KIB=1
  [ "$status" -eq 1 ]
  [ "$(grep -c '^apt-get' "$CALLS")" -eq 0 ]
}

@test "the run refuses a user other than root and a tree without the extractor" {
  program "$STUBS/id" 'echo 1000'
  provision
  [ "$status" -eq 1 ]
  [[ $output == *"FEHLER: Der erste Installationslauf muss als root der dedizierten ZivurErored-ROCm-Umgebung laufen."* ]]
  rm "$STUBS/id"
  program "$STUBS/id" 'echo 0'
  rm "$ROOT/tools/extract_acestep"
  provision
  [ "$status" -eq 1 ]
  [[ $output == *"FEHLER: Der ACE-Step-Entpacker fehlt."* ]]
  [ "$(grep -c '^apt-get' "$CALLS")" -eq 0 ]
}

@test "a home that an earlier release made before the user is handed over and gets the skeleton files it lacks" {
  local user
  # The user was made by that run (after the folder), or the run stopped before making it.
  for user in made missing; do
    rm -rf "$BOOT" "$T/user-exists"
    : >"$CALLS"
    mkdir -p "$BOOT/Velmarant-Studio/data"
    echo "own profile" >"$BOOT/.profile"
    [[ $user == missing ]] || : >"$T/user-exists"
    provision
    [ "$status" -eq 0 ] || { echo "$output"; false; }
    [[ $output == *"Vorhandenes Home-Verzeichnis wird an velmarant uebergeben: $BOOT"* ]]
    grep -qE "^chown -h -- velmarant: $BOOT \(in " "$CALLS"
    # The user copies the skeleton file itself; its own file stays.
    grep -qxF "runuser -u velmarant -- cp -a -- $T/etc/skel/.bashrc $BOOT/" "$CALLS"
    [ "$(cat "$BOOT/.bashrc")" = "# skeleton bashrc" ]
    [ "$(cat "$BOOT/.profile")" = "own profile" ]
  done
}

@test "on a re-run, links put in place of the installer's folders are replaced, and root writes nothing where they point" {
  provision
  [ "$status" -eq 0 ]
  local place before
  mkdir -p "$T/outside/bin" "$T/outside/music"
  echo "root's file" >"$T/outside/passwd"
  cp "$STUBS/engine-python" "$T/outside/bin/python" # an environment of 3.12 that root would reuse
  for place in Velmarant-Studio/data .cache/zivurerored .venvs/velmarant engine/ACE-Step-1.5; do
    rm -rf "${BOOT:?}/$place"
    ln -s "$T/outside" "$BOOT/$place"
  done
  before="$(find "$T/outside" -printf '%P %y %m %s %T@\n' | sort)"
  : >"$CALLS"
  provision
  [ "$status" -eq 0 ] || { echo "$output"; false; }
  diff -u <(echo "$before") <(find "$T/outside" -printf '%P %y %m %s %T@\n' | sort)
  for place in Velmarant-Studio/data .cache/zivurerored .venvs/velmarant engine/ACE-Step-1.5; do
    [[ -d $BOOT/$place && ! -L $BOOT/$place ]] || { echo "$place"; false; }
    [[ $output == *"WARNUNG: $BOOT/$place war ein symbolischer Link auf $T/outside; er wird durch einen echten Ordner ersetzt."* ]]
  done
  # The data folder is new, so the legacy data arrive again; the engine and its environment are rebuilt.
  [ "$(cat "$BOOT/Velmarant-Studio/data/music/old.mp3")" = "legacy song" ]
  [ "$(grep -cE '^(extract_acestep|python3.12) ' "$CALLS")" -eq 2 ]
}
