#!/usr/bin/env bats
# tests/scripts/lint-text-files.sh on a throw-away repository: each wrong file is reported.

bats_require_minimum_version 1.5.0

LINT="$BATS_TEST_DIRNAME/../scripts/lint-text-files.sh"

setup() {
  cd "$BATS_TEST_TMPDIR" || return 1
  git init -q repo
  cd repo || return 1
  printf '\xef\xbb\xbfWrite-Host "Grüße"\r\nexit 0\r\n' >good.ps1
  printf '@echo off\r\nexit /b 0\r\n' >good.cmd
  printf '#!/bin/bash\necho "Grüße"\n' >good.sh
}

@test "correct files pass; every wrong encoding or line end is reported" {
  run -0 bash "$LINT" .
  [[ $output == *"3 files, 0 problems"* ]]
  while IFS='|' read -r name content message; do
    # The table holds printf formats on purpose.
    # shellcheck disable=SC2059
    printf "$content" >"$name"
    run -1 bash "$LINT" .
    [[ $output == *"$name: $message"* ]] || { echo "$name: $output"; false; }
    rm "$name"
  done <<'EOF'
nobom.ps1|Write-Host 1\r\n|UTF-8 byte-order mark missing
lf.ps1|\xef\xbb\xbfWrite-Host 1\nexit 0\r\n|line ends must be CR LF
latin1.ps1|\xef\xbb\xbfWrite-Host "Gr\xfc\xdfe"\r\n|not valid UTF-8
umlaut.cmd|@echo off\r\necho Gr\xc3\xbc\xc3\x9fe\r\n|non-ASCII or control characters
lf.cmd|@echo off\nexit /b 0\n|line ends must be CR LF
stray.cmd|@echo off\rexit /b 0\r\n|line ends must be CR LF
crlf.sh|#!/bin/bash\r\necho 1\r\n|carriage returns (line ends must be LF)
bom.sh|\xef\xbb\xbf#!/bin/bash\n|byte-order mark
EOF
}
