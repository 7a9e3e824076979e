#!/usr/bin/env bash
# The two Debian packages: their contents (paths, owner, stripped programs
# that still run), their fields (version from CMake, run-time Depends),
# lintian without errors, and the server's systemd unit (verified, and its
# sandbox checked by systemd's own exposure rating).
# Usage: debs.sh DIST
set -euo pipefail
dist=$(cd "$1" && pwd)
version=$(bash "$(dirname "$0")/../../packaging/version.sh")
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
fail() { echo "debs: $*" >&2; exit 1; }

desk=$dist/brovik_${version}_amd64.deb
srv=$dist/brovik-server_${version}_amd64.deb

# Every listed path is in the package, and every entry is root's.
has() {
  local deb=$1; shift
  local list
  list=$(dpkg-deb -c "$deb")
  for p in "$@"; do
    grep -qE " \./${p//./\\.}\$" <<<"$list" || fail "$(basename "$deb") lacks $p"
  done
  if grep -v ' root/root ' <<<"$list" | grep -q .; then fail "$(basename "$deb"): files not owned by root"; fi
}
icons=()
for n in 16 24 32 48 64 128 256; do icons+=("usr/share/icons/hicolor/${n}x${n}/apps/brovik.png"); done
has "$desk" usr/bin/brovik usr/share/applications/brovik.desktop usr/share/metainfo/brovik.metainfo.xml \
  "${icons[@]}" usr/share/man/man1/brovik.1.gz usr/share/doc/brovik/copyright usr/share/doc/brovik/changelog.gz
has "$srv" usr/bin/brovik-server lib/systemd/system/brovik-server.service etc/default/brovik-server \
  usr/share/man/man1/brovik-server.1.gz usr/share/doc/brovik-server/copyright

field() { dpkg-deb -f "$1" "$2"; }
for deb in "$desk" "$srv"; do
  [ "$(field "$deb" Version)" = "$version" ] || fail "$(basename "$deb"): version $(field "$deb" Version)"
done
# Depends: what the programs link (found by dpkg-shlibdeps) and what the
# desktop program may load at run time (named by hand).
# One Depends entry per line.
entries() { field "$1" Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//'; }
# $2 is an entry of $1's Depends: exactly, or a package name with any version.
depends_on() {
  entries "$1" | grep -qxF -- "$2" || entries "$1" | grep -q -- "^$2 (" ||
    fail "$(basename "$1") does not depend on $2: $(field "$1" Depends)"
}
dups=$(entries "$desk" | sed 's/ .*//' | sort | uniq -d)
[ -z "$dups" ] || fail "brovik names $dups twice in Depends"
for want in libc6 "libcurl4 (>= 7.85.0)" "libssl3 (>= 3.0.0)"; do depends_on "$desk" "$want"; done
for want in libc6 libsqlite3-0 libsodium23 libpq5 adduser; do depends_on "$srv" "$want"; done
# libpq is the server's alone: the desktop program never links it.
! entries "$desk" | grep -q '^libpq' || fail "brovik depends on libpq: $(field "$desk" Depends)"
[ "$(dpkg-deb -I "$srv" conffiles)" = "/etc/default/brovik-server" ] ||
  fail "brovik-server's conffiles"

# The shipped programs are stripped and still run.
dpkg-deb -x "$desk" "$t/desk"
dpkg-deb -x "$srv" "$t/srv"
for exe in "$t/desk/usr/bin/brovik" "$t/srv/usr/bin/brovik-server"; do
  file -b "$exe" | grep -q ', stripped' || fail "$exe is not stripped: $(file -b "$exe")"
done
"$t/desk/usr/bin/brovik" -h 2>"$t/help" || fail "the packaged brovik -h failed"
grep -q -- '-no-window' "$t/help" || fail "the packaged brovik printed no usage"
rc=0
"$t/srv/usr/bin/brovik-server" users -db "$t/users.db" >"$t/users" || rc=$?
[ "$rc" = 0 ] || fail "the packaged brovik-server could not open a database ($rc)"

# The server's unit: systemd reads it without complaint, and its sandbox
# rates as OK or better in systemd's exposure rating (lower is safer).
unit=$t/srv/lib/systemd/system/brovik-server.service
if command -v systemd-analyze >/dev/null; then
  # verify looks for ExecStart's program on this machine: a copy of the unit
  # names the packaged one instead.
  sed "s|/usr/bin/brovik-server|$t/srv/usr/bin/brovik-server|" "$unit" >"$t/brovik-server.service"
  out=$(systemd-analyze verify --man=no "$t/brovik-server.service" 2>&1) || fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  score=$(systemd-analyze security --offline=true "$t/brovik-server.service" 2>/dev/null |
            sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
  [ -n "$score" ] || fail "no exposure rating"
  python3 -c "import sys; sys.exit(0 if float('$score') <= 2.5 else 1)" ||
    fail "the unit's exposure level is $score (want at most 2.5)"
  echo "debs: unit exposure level $score"
fi

for deb in "$desk" "$srv"; do
  lintian --fail-on error --tag-display-limit 0 "$deb" || fail "lintian: errors in $(basename "$deb")"
done
echo "debs: ok"
