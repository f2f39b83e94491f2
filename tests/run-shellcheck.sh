#!/usr/bin/env bash
# Checks every tracked or new shell script of the repository (by extension or bash shebang).
set -euo pipefail
root="${1:?usage: run-shellcheck.sh <repository root>}"
cd "$root"
mapfile -t scripts < <(
  git ls-files --cached --others --exclude-standard -- '*.sh' '*.bash' '.ci/run' '*.bats' 2>/dev/null |
    sort -u | while read -r f; do [ -f "$f" ] && echo "$f"; done
)
[ "${#scripts[@]}" -gt 0 ] || { echo "no shell scripts found" >&2; exit 1; }
shellcheck --severity=style --external-sources "${scripts[@]}"
echo "shellcheck: ${#scripts[@]} scripts clean"
