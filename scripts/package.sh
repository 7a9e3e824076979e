#!/usr/bin/env bash
# Builds every release artifact into dist/:
#   Brovik-<version>-setup.exe        the Windows installer (per user)
#   brovik-<version>-win64.zip        the portable Windows program
#   brovik_<version>_amd64.deb        the desktop program for Debian
#   brovik-server_<version>_amd64.deb the sync server for Debian
#   debug/                            the debug information split off the
#                                     shipped programs (not shipped)
# The version is project()'s in CMakeLists.txt. Programs are built optimised
# with debug information (RelWithDebInfo), which is then moved into debug/.
#
# Usage: scripts/package.sh   (from anywhere; as root on a Debian 12 machine)
# Environment:
#   BROVIK_LINUX_BUILD, BROVIK_WIN_BUILD  build folders to use (default
#       build-release, build-win-release); scripts/test.sh passes its own,
#       which are configured the same way, so the tests do not build twice
#   BROVIK_SIGN_PKCS12, ...               sign the Windows programs (see
#       packaging/windows/sign.sh); unsigned without
#   BROVIK_MAINTAINER                     the packages' Maintainer field
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/deps.sh

version=$(bash packaging/version.sh)
lin=${BROVIK_LINUX_BUILD:-build-release}
win=${BROVIK_WIN_BUILD:-build-win-release}
maintainer=${BROVIK_MAINTAINER:-Brovik maintainers <packages@brovik.invalid>}

echo "== Release builds ($version)"
cmake -S . -B "$lin" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$lin" -j"$jobs" --target brovik brovik-server brovik_icons
cmake -S . -B "$win" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$win" -j"$jobs" --target brovik

dist=$root/dist
rm -rf "$dist"
mkdir -p "$dist/debug"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Copies program $2 to $3 without its debug information, which goes to
# dist/debug/$4 and is named in the copy (a .gnu_debuglink) for debuggers.
split_debug() {
  local tools=$1 in=$2 out=$3 name=$4
  "${tools}objcopy" --only-keep-debug "$in" "$dist/debug/$name"
  "${tools}strip" --strip-all -o "$out" "$in"
  (cd "$dist/debug" && "${tools}objcopy" --add-gnu-debuglink="$name" "$out")
  chmod 0755 "$out"
}

echo "== Windows: brovik.exe, the portable zip and the installer"
wstage=$work/win
mkdir -p "$wstage"
split_debug x86_64-w64-mingw32- "$win/brovik.exe" "$wstage/brovik.exe" brovik.exe.debug
cp "$win/brovik.ico" "$wstage/"
bash packaging/windows/sign.sh "$wstage/brovik.exe"
python3 - "$dist/brovik-$version-win64.zip" "$wstage/brovik.exe" packaging/windows/portable.txt <<'PY'
import sys, zipfile
out, exe, readme = sys.argv[1:]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
    for src, name in ((exe, "Brovik/brovik.exe"), (readme, "Brovik/README.txt")):
        info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = 0o755 << 16
        with open(src, "rb") as f:
            z.writestr(info, f.read())
PY
nsis_args=(-V2 -DVERSION="$version" -DSRCDIR="$wstage" -DOUTFILE="$dist/Brovik-$version-setup.exe")
if [ -n "${BROVIK_SIGN_PKCS12:-}" ]; then
  nsis_args+=(-DSIGN="bash $root/packaging/windows/sign.sh")
fi
makensis "${nsis_args[@]}" packaging/windows/installer.nsi >/dev/null

echo "== Debian packages"
# Builds one .deb from the staged tree $2 (package $1): the control file from
# packaging/linux/$1.control with the version, size and run-time dependencies
# filled in, md5sums, files owned by root.
build_deb() {
  local pkg=$1 tree=$2 depends=$3
  mkdir -p "$tree/DEBIAN"
  local size
  size=$(du -sk --exclude=DEBIAN "$tree" | cut -f1)
  sed -e "s|@VERSION@|$version|" -e "s|@MAINTAINER@|$maintainer|" -e "s|@SIZE@|$size|" \
      -e "s|@DEPENDS@|$depends|" "packaging/linux/$pkg.control" >"$tree/DEBIAN/control"
  (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
    >"$tree/DEBIAN/md5sums"
  for s in postinst prerm postrm; do
    if [ -f "packaging/linux/$pkg.$s" ]; then install -m 0755 "packaging/linux/$pkg.$s" "$tree/DEBIAN/$s"; fi
  done
  if [ -f "packaging/linux/$pkg.conffiles" ]; then
    install -m 0644 "packaging/linux/$pkg.conffiles" "$tree/DEBIAN/conffiles"
  fi
  dpkg-deb --root-owner-group -Zxz --build "$tree" "$dist/${pkg}_${version}_amd64.deb" >/dev/null
}

# The shared libraries a program links, as Depends (dpkg-shlibdeps reads the
# Debian symbol files of the libraries it finds).
shlib_depends() {
  local d=$work/shlibs
  mkdir -p "$d/debian"
  printf 'Source: brovik\n\nPackage: brovik\nArchitecture: amd64\n' >"$d/debian/control"
  (cd "$d" && dpkg-shlibdeps -O "$@" 2>/dev/null) | sed -n 's/^shlibs:Depends=//p'
}

# Common files of both packages: the copyright, the changelog, the man page.
stage_doc() {
  local pkg=$1 tree=$2
  install -d "$tree/usr/share/doc/$pkg" "$tree/usr/share/man/man1"
  install -m 0644 packaging/linux/copyright "$tree/usr/share/doc/$pkg/copyright"
  sed "s|@VERSION@|$version|; s|@MAINTAINER@|$maintainer|; s|@DATE@|$(date -R -d @"${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")|" \
    packaging/linux/changelog | gzip -9n >"$tree/usr/share/doc/$pkg/changelog.gz"
  sed "s|@VERSION@|$version|" "packaging/linux/$pkg.1" | gzip -9n >"$tree/usr/share/man/man1/$pkg.1.gz"
}

# brovik: the program, its desktop entry, icons and AppStream metadata.
t=$work/brovik
install -d "$t/usr/bin" "$t/usr/share/applications" "$t/usr/share/metainfo"
split_debug "" "$lin/brovik" "$t/usr/bin/brovik" brovik.debug
install -m 0644 packaging/linux/brovik.desktop "$t/usr/share/applications/brovik.desktop"
sed "s|@VERSION@|$version|" packaging/linux/brovik.metainfo.xml.in >"$t/usr/share/metainfo/brovik.metainfo.xml"
for png in "$lin"/icons/brovik-*.png; do
  n=$(basename "$png" .png); n=${n#brovik-}
  install -D -m 0644 "$png" "$t/usr/share/icons/hicolor/${n}x${n}/apps/brovik.png"
done
stage_doc brovik "$t"
# libcurl (the sync client; CURLOPT_PROTOCOLS_STR came with 7.85) and
# libcrypto (the token's key) are loaded at run time, where dpkg-shlibdeps
# cannot see them: they are named here, replacing any entry it found.
deps=$(shlib_depends "$t/usr/bin/brovik")
for lib in "libcurl4 (>= 7.85.0)" "libssl3 (>= 3.0.0)"; do
  deps=$(tr ',' '\n' <<<"$deps" | sed 's/^ *//' | { grep -v "^${lib%% *}\( \|\$\)" || true; } | paste -sd, - | sed 's/,/, /g')
  deps="${deps:+$deps, }$lib"
done
build_deb brovik "$t" "$deps"

# brovik-server: the program, its systemd unit and defaults.
t=$work/brovik-server
install -d "$t/usr/bin" "$t/lib/systemd/system" "$t/etc/default"
split_debug "" "$lin/brovik-server" "$t/usr/bin/brovik-server" brovik-server.debug
install -m 0644 packaging/linux/brovik-server.service "$t/lib/systemd/system/brovik-server.service"
install -m 0644 packaging/linux/brovik-server.default "$t/etc/default/brovik-server"
stage_doc brovik-server "$t"
build_deb brovik-server "$t" "$(shlib_depends "$t/usr/bin/brovik-server")"

echo "== dist/"
(cd "$dist" && ls -l)
