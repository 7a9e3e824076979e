#!/usr/bin/env bash
# Installs what is missing, checks the folders' include order, builds
# everything and runs every test:
#   1. the Linux build and its unit and program tests (ctest)
#   2. the Windows build (MinGW-w64) and the same suite under Wine (ctest),
#      then the release artifacts (scripts/package.sh): brovik.exe's
#      resources, the installer under Wine, signing, the .deb packages
#   3. a short fuzzing run of the document merge
#   4. the page's tests: pure functions under Node, then the page in chromium
# Usage: scripts/test.sh   (from anywhere; as root on a fresh Debian 12 machine)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=$(nproc 2>/dev/null || echo 2)

bash scripts/deps.sh --page

echo "== Include layers (folder -> folders it includes)"
python3 scripts/layers.py
# The check itself: a tree with one upward include must fail, naming it.
if out=$(python3 scripts/layers.py tests/layers_fixture 2>&1); then
  echo "layers.py passed a tree with an upward include" >&2; exit 1
fi
grep -q "store/upward.h includes localapi/routes.h" <<<"$out"
[ "$(grep -c ' includes ' <<<"$out")" = 1 ] || { echo "layers.py: $out" >&2; exit 1; }

# brovik-server's PostgreSQL tests skip themselves where PostgreSQL is not
# installed; in CI that would hide them, so it fails here instead.
if [ -n "${CI:-}" ] && ! why=$(bash tests/postgres.sh check 2>&1); then
  echo "CI: the PostgreSQL tests would be skipped: $why" >&2; exit 1
fi

echo "== Linux build and tests"
# Tests are switched on explicitly: a folder configured without them (by
# hand) must not pass by running nothing, and ctest fails when it finds none.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBROVIK_TESTS=ON -DBROVIK_BENCH=ON >/dev/null
cmake --build build -j"$jobs"
(cd build && ctest --output-on-failure --no-tests=error -j"$jobs")

echo "== Windows build and tests under Wine"
# Windows that tests create need a display: one Xvfb for the whole run.
source scripts/wine-session.sh
wine_session "$root/build-win/wineprefix"
cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBROVIK_TESTS=ON -DBROVIK_BENCH=OFF >/dev/null
cmake --build build-win -j"$jobs"
# One test at a time under Wine: two program tests started together (the
# instance test and the large-bodies test) have stalled until their time
# limit, each passing alone and one after the other. A test that still stalls
# gets one more try; one that fails twice fails the run.
(cd build-win && ctest --output-on-failure --no-tests=error -j1 --repeat until-pass:2)

# The release artifacts, made from the two builds above (configured as a
# release is), and checked as a user gets them: brovik.exe's resources, the
# installer under Wine, signing, the .deb packages.
echo "== Release artifacts (scripts/package.sh) and their tests"
BROVIK_LINUX_BUILD=build BROVIK_WIN_BUILD=build-win bash scripts/package.sh
bash tests/package/exe_resources.sh dist build-win
bash tests/package/windows_install.sh dist
bash tests/package/signing.sh dist
bash tests/package/debs.sh dist
wine_cleanup
trap - EXIT

if [ -x scripts/fuzz.sh ]; then
  echo "== Fuzzing the merge (short run)"
  bash scripts/fuzz.sh --smoke
fi

if [ -x tests/page/run.sh ]; then
  echo "== Page tests"
  bash tests/page/run.sh "$root/build"
fi
