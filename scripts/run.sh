#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it: the page opens in
# chromium's app window (or the default browser). Extra arguments go to the
# program, e.g. scripts/run.sh -no-window -data /tmp/brovik
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --page
cmake -S . -B build -DBROVIK_TESTS=OFF -DBROVIK_BENCH=OFF >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target brovik
exec ./build/brovik "$@"
