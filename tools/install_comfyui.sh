#!/usr/bin/env bash
# Installs ComfyUI for local album covers into an environment of its own. The engine environment's
# AMD ROCm PyTorch is reused through a path file and is never installed, upgraded or replaced:
# PyTorch and torchvision lines are dropped from ComfyUI's requirements and both are pinned by a
# constraints file. The FLUX.2 model and the cover workflow are not part of this.
#
# Started detached by the studio server (own session, output appended to the log), with the
# project root as working directory. Settings (environment):
#   ZIVURERORED_COMFYUI_DIR    ComfyUI source checkout
#   ZIVURERORED_COMFYUI_VENV   ComfyUI environment
#   ZIVURERORED_PYTHON         engine interpreter (read only)
#   ZIVURERORED_COMFYUI_STATE  install state document (JSON), kept current while running
#   ZIVURERORED_COMFYUI_LOG    log, appended
#   ZIVURERORED_COMFYUI_REPOSITORY  git remote of the ComfyUI source
#
# Exit status: 0 installed; 20 engine interpreter missing; 21 git missing; 22 checkout folder exists
# without main.py; 23 staging folder exists (these four leave the state document as it is); any
# other status comes from the error trap, which records the state "failed".
# on_error runs from the ERR trap, which shellcheck does not follow.
# shellcheck disable=SC2317
set -Eeuo pipefail

SERVICE_HOME="/home/velmarant"
COMFYUI_DIR="${ZIVURERORED_COMFYUI_DIR:-$SERVICE_HOME/ComfyUI}"
VENV_DIR="${ZIVURERORED_COMFYUI_VENV:-$SERVICE_HOME/.venvs/zivurerored-comfyui}"
BASE_PYTHON="${ZIVURERORED_PYTHON:-$SERVICE_HOME/.venvs/velmarant/bin/python}"
STATE_FILE="${ZIVURERORED_COMFYUI_STATE:-$SERVICE_HOME/Velmarant-Studio/data/comfyui-install.json}"
LOG_FILE="${ZIVURERORED_COMFYUI_LOG:-$SERVICE_HOME/Velmarant-Studio/logs/comfyui-install.log}"
COMFYUI_REPOSITORY="${ZIVURERORED_COMFYUI_REPOSITORY:-https://github.com/comfyanonymous/ComfyUI.git}"
VENV_PYTHON="$VENV_DIR/bin/python"
CONSTRAINTS_FILE="$VENV_DIR/zivurerored-torch-constraints.txt"
FILTERED_REQUIREMENTS="$VENV_DIR/zivurerored-requirements.txt"
READY_MARKER="$VENV_DIR/.zivurerored-comfyui-ready"
STAGING=""

mkdir -p -- "$(dirname -- "$STATE_FILE")" "$(dirname -- "$LOG_FILE")" "$(dirname -- "$VENV_DIR")"
exec >>"$LOG_FILE" 2>&1

json_text() {
  local text="$1"
  text="${text//\\/\\\\}"
  text="${text//\"/\\\"}"
  text="${text//$'\n'/\\n}"
  text="${text//$'\r'/\\r}"
  text="${text//$'\t'/\\t}"
  printf '"%s"' "$text"
}

# Writes the state document through a temporary file of this writer's own, renamed over the
# target, so that a reader never sees a half-written document. Failures to write are ignored.
write_state() {
  local state="$1" detail="$2" pid="$3" folder temporary
  folder="$(dirname -- "$STATE_FILE")"
  temporary="$folder/.comfyui-install.$$.$RANDOM.tmp"
  if printf '{\n  "state": %s,\n  "detail": %s,\n  "pid": %d,\n  "updated_at": %s\n}\n' \
    "$(json_text "$state")" "$(json_text "$detail")" "$pid" "$(json_text "$(date +%Y-%m-%dT%H:%M:%S.%6N%:z)")" \
    >"$temporary" 2>/dev/null; then
    mv -f -- "$temporary" "$STATE_FILE" 2>/dev/null || rm -f -- "$temporary" 2>/dev/null || true
  else
    rm -f -- "$temporary" 2>/dev/null || true
  fi
}

on_error() {
  local code="$1"
  trap - ERR
  if [[ -n $STAGING && -d $STAGING ]]; then
    rm -rf -- "$STAGING" || true
  fi
  write_state failed "ComfyUI-Einrichtung fehlgeschlagen (Exitcode $code). Das vorhandene ACE-Step-/ROCm-System wurde nicht verändert." 0
  echo "[FEHLER] ComfyUI-Installation abgebrochen, Exitcode $code, Zeile ${BASH_LINENO[0]:-unbekannt}."
  exit "$code"
}
trap 'on_error $?' ERR

# ComfyUI's requirements without PyTorch and torchvision: a line whose trimmed text starts with
# either name (any case) followed by white space, a version operator, "@", an environment marker
# (";"), extras ("[") or the end of the line. Empty lines and comments go too; every other line
# (torchaudio, torchsde, ...) is kept unchanged.
filter_requirements() {
  local source="$1" target="$2" line trimmed
  : >"$target"
  while IFS= read -r line || [[ -n $line ]]; do
    trimmed="${line#"${line%%[![:space:]]*}"}"
    trimmed="${trimmed%"${trimmed##*[![:space:]]}"}"
    [[ -z $trimmed || $trimmed == \#* ]] && continue
    if [[ ${trimmed,,} =~ ^torch(vision)?([[:space:]\<\>=\!~@\;\[]|$) ]]; then
      echo "Ueberspringe GPU-Basis-Abhängigkeit (bereits vorhanden): $line"
      continue
    fi
    printf '%s\n' "$line" >>"$target"
  done <"$source"
}

write_state installing "Prüfe die vorhandene AMD-ROCm-PyTorch-Umgebung." "$$"
echo "=== ZivurErored ComfyUI-Installation ==="
echo "ComfyUI: $COMFYUI_DIR"
echo "Separate Python-Umgebung: $VENV_DIR"
echo "Basis-Python (nur lesen): $BASE_PYTHON"

if [[ ! -x $BASE_PYTHON ]]; then
  echo "FEHLER: Das bestehende ZivurErored-Python wurde nicht gefunden: $BASE_PYTHON"
  exit 20
fi
if ! command -v git >/dev/null 2>&1; then
  echo "FEHLER: Git fehlt. Bitte Git in der WSL-Distribution installieren und erneut versuchen."
  exit 21
fi

PROBE="$("$BASE_PYTHON" - <<'PY'
import sys
import torch
if not getattr(torch.version, "hip", None):
    sys.exit("Das aktive PyTorch ist kein ROCm-Build; Abbruch ohne Änderungen.")
if not torch.cuda.is_available():
    sys.exit("ROCm meldet keine verfügbare GPU; Abbruch ohne Änderungen.")
try:
    import torchvision
except Exception:
    sys.exit("Die bestehende torchvision-Installation fehlt; Abbruch ohne Änderungen.")
print("|".join([torch.__version__, torchvision.__version__, str(torch.version.hip), torch.cuda.get_device_name(0)]))
PY
)"
IFS='|' read -r TORCH_VERSION TORCHVISION_VERSION ROCM_VERSION GPU_NAME <<<"$PROBE"
echo "Verwende vorhandenes PyTorch $TORCH_VERSION / torchvision $TORCHVISION_VERSION / ROCm $ROCM_VERSION ($GPU_NAME)."

if [[ ! -f $COMFYUI_DIR/main.py ]]; then
  if [[ -e $COMFYUI_DIR || -L $COMFYUI_DIR ]]; then
    echo "FEHLER: Zielordner existiert, enthält aber kein ComfyUI main.py. Er wird aus Sicherheitsgründen nicht überschrieben: $COMFYUI_DIR"
    exit 22
  fi
  if [[ -e "$COMFYUI_DIR.zivurerored-installing-$$" ]]; then
    echo "FEHLER: Installations-Stagingordner existiert bereits: $COMFYUI_DIR.zivurerored-installing-$$"
    exit 23
  fi
  STAGING="$COMFYUI_DIR.zivurerored-installing-$$"
  mkdir -p -- "$(dirname -- "$COMFYUI_DIR")"
  git clone --depth 1 -- "$COMFYUI_REPOSITORY" "$STAGING"
  mv -T -- "$STAGING" "$COMFYUI_DIR"
  STAGING=""
else
  echo "ComfyUI-Quellverzeichnis existiert bereits; vorhandene Dateien und Git-Änderungen bleiben unangetastet."
fi

if [[ ! -x $VENV_PYTHON ]]; then
  "$BASE_PYTHON" -m venv "$VENV_DIR"
fi

# The engine environment's ROCm PyTorch and torchvision are used through a path file. An
# environment made by a venv's interpreter builds on that venv's base interpreter, so its "system
# site packages" would be the distribution's, not the engine environment's.
engine_site="$("$BASE_PYTHON" -c 'import site; print(site.getsitepackages()[0])')"
comfyui_site="$("$VENV_PYTHON" -c 'import site; print(site.getsitepackages()[0])')"
mkdir -p -- "$comfyui_site"
printf '%s\n' "$engine_site" >"$comfyui_site/zivurerored-rocm-base.pth"

printf 'torch==%s\ntorchvision==%s\n' "$TORCH_VERSION" "$TORCHVISION_VERSION" >"$CONSTRAINTS_FILE"
if [[ ! -f $COMFYUI_DIR/requirements.txt ]]; then
  echo "ComfyUI requirements.txt fehlt: $COMFYUI_DIR/requirements.txt"
  false
fi
filter_requirements "$COMFYUI_DIR/requirements.txt" "$FILTERED_REQUIREMENTS"

"$VENV_PYTHON" -m pip install --disable-pip-version-check --no-warn-script-location \
  --upgrade-strategy only-if-needed -c "$CONSTRAINTS_FILE" -r "$FILTERED_REQUIREMENTS"

EXPECTED_TORCH="$TORCH_VERSION" EXPECTED_TORCHVISION="$TORCHVISION_VERSION" "$VENV_PYTHON" - <<'PY'
import os
import sys
import torch
import torchvision
expected_torch = os.environ["EXPECTED_TORCH"]
if torch.__version__ != expected_torch:
    sys.exit(f"PyTorch wurde unerwartet verändert: {torch.__version__} statt {expected_torch}")
if torchvision.__version__ != os.environ["EXPECTED_TORCHVISION"]:
    sys.exit("torchvision wurde unerwartet verändert.")
if not getattr(torch.version, "hip", None) or not torch.cuda.is_available():
    sys.exit("ROCm/GPU ist nach der ComfyUI-Einrichtung nicht mehr verfügbar.")
print("ROCm-PyTorch unverändert und GPU weiter verfügbar:", torch.cuda.get_device_name(0))
PY

if ! "$VENV_PYTHON" -m pip check; then
  echo "WARNUNG: pip check meldet Abweichungen. Bitte Installationsprotokoll prüfen; bestehende ACE-Step-Umgebung wurde nicht verändert."
fi

printf 'ComfyUI=%s\nPYTHON=%s\nTORCH=%s\nTORCHVISION=%s\nROCM=%s\n' \
  "$COMFYUI_DIR" "$VENV_PYTHON" "$TORCH_VERSION" "$TORCHVISION_VERSION" "$ROCM_VERSION" >"$READY_MARKER"
write_state installed "ComfyUI wurde in einer isolierten Umgebung installiert. Das Flux.2-Modell und ein API-Workflow müssen separat und optional eingerichtet werden." 0
echo "ComfyUI-Installation erfolgreich abgeschlossen."
