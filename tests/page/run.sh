#!/usr/bin/env bash
# Runs the page tests: the pure-function tests under a zone without daylight
# saving and one with it, then the browser tests against the program in the
# given build folder (default: build/ of the repository).
#   tests/page/run.sh [build-dir]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
cd "$here"

if [ ! -d node_modules/playwright-core ] || [ ! -d node_modules/axe-core ]; then
  npm install --no-audit --no-fund --silent
fi

for zone in Asia/Seoul America/New_York; do
  echo "== unit tests, TZ=$zone"
  TZ=$zone node --test unit/
done

if [ ! -x "$build/brovik" ] || [ ! -f "$build/page/index.html" ]; then
  echo "no program in $build: build the brovik target first" >&2
  exit 1
fi
echo "== browser tests against $build/brovik"
BROVIK_BUILD="$build" node --test --test-concurrency=1 browser/
