#!/usr/bin/env bash
# Stands in for the interpreter of the sound-effect environment (a test copies it to
# <env>/bin/python): writes down how the studio called it (working folder, arguments, the
# environment the worker depends on) to <env>/call.txt and runs the given script with bash. The
# stand-in worker finds its scenario through STANDIN_SFX_DIR.
set -euo pipefail
env_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
{
  printf 'cwd=%s\n' "$PWD"
  for arg in "$@"; do printf 'arg=%s\n' "$arg"; done
  for name in TORCHDYNAMO_DISABLE TOKENIZERS_PARALLELISM HSA_ENABLE_DXG_DETECTION HSA_OVERRIDE_GFX_VERSION; do
    printf 'env %s=%s\n' "$name" "${!name-<unset>}"
  done
} >"$env_root/call.txt"
if [[ "${1-}" == "-u" ]]; then shift; fi
export STANDIN_SFX_DIR="$env_root"
exec bash "$@"
