#!/usr/bin/env bash
# Encodings and line ends of the scripts that leave the repository byte for byte:
#   .ps1  UTF-8 with byte-order mark (Windows PowerShell reads a file without one as ANSI), CR LF
#   .cmd  ASCII only, no byte-order mark, CR LF
#   .sh   UTF-8 without byte-order mark, LF only (bash in the distribution chokes on CR)
#
#   lint-text-files.sh <repository root>
set -euo pipefail
root="${1:?usage: lint-text-files.sh <repository root>}"
cd "$root"

failures=0
fail() {
  echo "$1: $2" >&2
  failures=$((failures + 1))
}

has_bom() { [[ $(head -c 3 -- "$1" | od -An -tx1 | tr -d ' \n') == efbbbf ]]; }
valid_utf8() { iconv -f UTF-8 -t UTF-8 -- "$1" >/dev/null 2>&1; }
cr_lines() { grep -c $'\r' -- "$1" || true; }
crlf_only() {
  local newlines crs crlf
  newlines="$(tr -cd '\n' <"$1" | wc -c)"
  crs="$(tr -cd '\r' <"$1" | wc -c)"
  crlf="$(grep -c $'\r$' -- "$1" || true)"
  [[ $newlines -eq $crlf && $crs -eq $crlf ]]
}

count=0
while IFS= read -r -d '' file; do
  [[ -f $file ]] || continue
  count=$((count + 1))
  case "$file" in
    *.ps1)
      has_bom "$file" || fail "$file" "UTF-8 byte-order mark missing"
      valid_utf8 "$file" || fail "$file" "not valid UTF-8"
      crlf_only "$file" || fail "$file" "line ends must be CR LF"
      ;;
    *.cmd)
      LC_ALL=C grep -q '[^[:print:][:space:]]' -- "$file" && fail "$file" "non-ASCII or control characters"
      crlf_only "$file" || fail "$file" "line ends must be CR LF"
      ;;
    *.sh)
      has_bom "$file" && fail "$file" "byte-order mark"
      valid_utf8 "$file" || fail "$file" "not valid UTF-8"
      [[ $(cr_lines "$file") -eq 0 ]] || fail "$file" "carriage returns (line ends must be LF)"
      ;;
  esac
done < <(git ls-files -z --cached --others --exclude-standard -- '*.ps1' '*.cmd' '*.sh')

echo "text lint: $count files, $failures problems"
[[ $failures -eq 0 ]]
