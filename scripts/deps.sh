#!/usr/bin/env bash
# Installs what building and testing Brovik needs on a Debian 12 machine, and
# extracts the header-only httplib.h (for the Windows build) from Debian's own
# cpp-httplib source package into build-deps/. Safe to run again: it skips what
# is already there.
#   scripts/deps.sh          build + unit tests (Linux and Windows under Wine)
#   scripts/deps.sh --page   also chromium and playwright-core for page tests
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

want_page=0
[ "${1:-}" = "--page" ] && want_page=1

pkgs=(cmake g++ make pkg-config libcpp-httplib-dev nlohmann-json3-dev libssl-dev
      libgtest-dev googletest libbenchmark-dev
      libsqlite3-dev libsodium-dev  # brovik-server
      g++-mingw-w64-x86-64-posix wine wine64 xvfb xauth dpkg-dev
      clang libclang-rt-14-dev   # libFuzzer for scripts/fuzz.sh
      libnotify4)                # alarm balloons on Linux desktops (loaded at run time)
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

# The cross build needs the header-only httplib.h, which only Debian's source
# package has. Fetch it with a private apt configuration so /etc/apt stays as
# it is; the deb-src line is derived from the machine's own sources.
dest="$root/build-deps/httplib"
if [ ! -f "$dest/httplib.h" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/lists/partial" "$work/parts" "$dest"
  : > "$work/sources.list"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN{RS=""; FS="\n"}
      { uris=""; suites=""; comps=""; types="";
        for (i=1;i<=NF;i++) {
          if ($i ~ /^URIs:/)       { sub(/^URIs:[ \t]*/,"",$i); uris=$i }
          if ($i ~ /^Suites:/)     { sub(/^Suites:[ \t]*/,"",$i); suites=$i }
          if ($i ~ /^Components:/) { sub(/^Components:[ \t]*/,"",$i); comps=$i }
          if ($i ~ /^Types:/)      { types=$i }
        }
        if (types !~ /deb/ || uris == "") next;
        n=split(suites, s, " ");
        for (j=1;j<=n;j++) if (s[j] !~ /security|updates/) print "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] " uris " " s[j] " " comps
      }' "$f" >> "$work/sources.list"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | grep -vE 'security|updates' | sed 's/^deb /deb-src /' >> "$work/sources.list" || true
  fi
  aptopts=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/parts"
           -o "Dir::State::Lists=$work/lists" -o "Debug::NoLocking=1" -o "APT::Sandbox::User=root")
  apt-get "${aptopts[@]}" update -qq
  (cd "$work" && apt-get "${aptopts[@]}" source --download-only -qq cpp-httplib >/dev/null)
  (cd "$work" && dpkg-source -x --no-check ./*.dsc src >/dev/null)
  cp "$work/src/httplib.h" "$dest/httplib.h"
  echo "deps: extracted httplib.h from Debian's cpp-httplib source"
fi

# Page tests drive Debian's chromium through playwright-core.
if [ $want_page = 1 ] && [ ! -d "$root/tests/page/node_modules/playwright-core" ]; then
  (cd "$root/tests/page" && npm install --no-audit --no-fund --silent)
fi
