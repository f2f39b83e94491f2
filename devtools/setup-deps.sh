#!/usr/bin/env bash
# Brings a Debian 12 machine to the point where the project builds and its tests run:
#   1. the Debian packages listed in devtools/debian-packages.txt (installed when missing; root only),
#   2. the full single-header cpp-httplib 0.18.7 from Debian 13's source package (with Debian's
#      security patches), into .deps/,
#   3. the npm packages of package.json (playwright-core drives Debian's chromium; no browser download).
# Every step checks first and does nothing when its result is already present, so a warm run takes well
# under a second. The machine's apt configuration is never changed: the source index lives in .deps/.
set -euo pipefail

REPO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS_DIR="${ZIVURERORED_DEPS_DIR:-$REPO_ROOT/.deps}"
HTTPLIB_VERSION="0.18.7-1+deb13u1"
HTTPLIB_UPSTREAM_VERSION="0.18.7"
# The Debian release whose source package carries that version; the machine itself stays on its own.
HTTPLIB_SUITE="trixie"
HTTPLIB_DIR="$DEPS_DIR/cpp-httplib"
# The full header is about 10,400 lines; Debian's binary package ships a declaration-only header of
# a few thousand. The check below tells the two apart.
HTTPLIB_MIN_LINES=10000

log() { printf '[deps] %s\n' "$*"; }
fail() { printf '[FEHLER] %s\n' "$*" >&2; exit 1; }

package_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

wanted_packages() {
  grep -v -E '^[[:space:]]*(#|$)' "$REPO_ROOT/devtools/debian-packages.txt"
  # Node.js may come from another vendor that bundles npm; only ask Debian for it when absent.
  command -v node >/dev/null 2>&1 || echo nodejs
  command -v npm >/dev/null 2>&1 || echo npm
}

install_debian_packages() {
  local missing=() pkg
  while read -r pkg; do
    package_installed "$pkg" || missing+=("$pkg")
  done < <(wanted_packages)
  [ "${#missing[@]}" -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    fail "Fehlende Debian-Pakete: ${missing[*]}. Bitte als root installieren: apt-get install -y --no-install-recommends ${missing[*]}"
  fi
  log "installing Debian packages: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

httplib_header_complete() {
  [ -f "$HTTPLIB_DIR/httplib.h" ] &&
    [ "$(wc -l < "$HTTPLIB_DIR/httplib.h")" -ge "$HTTPLIB_MIN_LINES" ] &&
    grep -q "CPPHTTPLIB_VERSION \"$HTTPLIB_UPSTREAM_VERSION\"" "$HTTPLIB_DIR/httplib.h" &&
    httplib_patches_applied "$HTTPLIB_DIR/httplib.h"
}

# Debian's patches bound the length of every line (CVE-2025-46728), the number of headers
# (CVE-2025-52887) and chunked bodies (CVE-2025-53629); the build checks the same marks.
httplib_patches_applied() {
  grep -q 'CPPHTTPLIB_MAX_LINE_LENGTH' "$1" &&
    grep -q 'CPPHTTPLIB_HEADER_MAX_COUNT' "$1" &&
    grep -q 'ReadContentResult::PayloadTooLarge' "$1"
}

# Fetches the source package with a private apt state under .deps/apt. apt verifies the signed index
# and the hashes of every downloaded file; dpkg-source applies Debian's security patches.
fetch_httplib_header() {
  httplib_header_complete && return 0
  local apt_dir="$DEPS_DIR/apt" work="$DEPS_DIR/httplib-work"
  rm -rf "$apt_dir" "$work"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/sources.d" "$work"
  local system_sources=/etc/apt/sources.list.d/debian.sources
  [ -f "$system_sources" ] || fail "$system_sources fehlt; die Quellpaket-Liste kann nicht abgeleitet werden."
  # The machine's own mirrors and keyring, asked for the source index of another release.
  sed -e 's/^Types: deb$/Types: deb-src/' -e "/^Suites:/ s/\bbookworm/$HTTPLIB_SUITE/g" "$system_sources" \
    > "$apt_dir/sources.d/debian-src.sources"
  local apt_opts=(
    -o "Dir::Etc::SourceList=/dev/null"
    -o "Dir::Etc::SourceParts=$apt_dir/sources.d"
    -o "Dir::State::Lists=$apt_dir/lists"
    -o "Dir::Cache=$apt_dir/cache"
    -o "Debug::NoLocking=1"
    -o "APT::Sandbox::User=root"
  )
  log "fetching cpp-httplib $HTTPLIB_VERSION source package"
  apt-get "${apt_opts[@]}" -qq update
  (cd "$work" && apt-get "${apt_opts[@]}" -qq source --download-only "cpp-httplib=$HTTPLIB_VERSION" >/dev/null)
  # apt has already checked the .dsc and tarballs against the signed index; dpkg-source only
  # warns when the maintainer keyring is absent.
  (cd "$work" && dpkg-source -x cpp-httplib_*.dsc src >/dev/null 2>&1)
  [ -d "$work/src/debian/patches" ] || fail "cpp-httplib-Quellpaket ohne Debian-Patches entpackt."
  mkdir -p "$HTTPLIB_DIR"
  cp "$work/src/httplib.h" "$HTTPLIB_DIR/httplib.h.tmp"
  mv "$HTTPLIB_DIR/httplib.h.tmp" "$HTTPLIB_DIR/httplib.h"
  cp "$work/src/LICENSE" "$HTTPLIB_DIR/LICENSE" 2>/dev/null || true
  rm -rf "$work"
  httplib_header_complete || fail "cpp-httplib-Header ist unvollstaendig: $HTTPLIB_DIR/httplib.h"
}

install_npm_packages() {
  local stamp="$REPO_ROOT/node_modules/.package-lock.json"
  if [ -f "$stamp" ] && [ "$stamp" -nt "$REPO_ROOT/package-lock.json" ] &&
     [ -d "$REPO_ROOT/node_modules/playwright-core" ]; then
    return 0
  fi
  log "installing npm packages"
  # playwright-core never downloads a browser; the variable also guards against packages that would.
  (cd "$REPO_ROOT" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  touch "$stamp"
}

install_debian_packages
fetch_httplib_header
install_npm_packages
