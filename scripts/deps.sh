#!/usr/bin/env bash
# Installs what building and testing Brovik needs on a Debian 12 machine.
# Safe to run again: it skips what is already there. Boost (Beast and Asio for
# the HTTP transport) is header-only and serves the Windows build too.
#   scripts/deps.sh          build + unit tests (Linux and Windows under Wine)
#   scripts/deps.sh --page   also chromium, playwright-core and axe-core for page tests
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

want_page=0
[ "${1:-}" = "--page" ] && want_page=1

pkgs=(cmake g++ make pkg-config libboost-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev
      libgtest-dev googletest libbenchmark-dev
      python3                       # scripts/layers.py
      libsqlite3-dev libsodium-dev libutf8proc-dev openssl  # brovik-server (openssl: test certificates)
      libpq-dev postgresql          # brovik-server -db postgres://; its tests start a throwaway PostgreSQL
      g++-mingw-w64-x86-64-posix wine wine64 xvfb xauth
      clang libclang-rt-14-dev   # libFuzzer for scripts/fuzz.sh
      libnotify4                 # alarm balloons on Linux desktops (loaded at run time)
      zlib1g-dev                 # the icon tool's PNGs
      nsis icoutils osslsigncode  # scripts/package.sh: the installer, its checks, optional signing
      dpkg-dev lintian)          # the .deb packages and their check
# The machine image brings its own Node.js with npm; Debian's would conflict.
command -v npm >/dev/null || pkgs+=(nodejs npm)
[ $want_page = 1 ] && pkgs+=(chromium fonts-noto-cjk)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# PostgreSQL refuses to run as root: as root, tests/postgres.sh runs the
# tests' server as this unprivileged user. Debian's package starts a
# cluster of its own; the tests never use it.
if [ "$(id -u)" = 0 ] && ! getent passwd brovik-test >/dev/null; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin brovik-test
fi

# Page tests drive Debian's chromium through playwright-core.
if [ $want_page = 1 ] && { [ ! -d "$root/tests/page/node_modules/playwright-core" ] || [ ! -d "$root/tests/page/node_modules/axe-core" ]; }; then
  (cd "$root/tests/page" && npm install --no-audit --no-fund --silent)
fi
