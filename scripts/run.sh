#!/usr/bin/env bash
# Installs what is missing, builds the program and runs it: the page opens in
# chromium's app window (or the default browser). Extra arguments go to the
# program, e.g. scripts/run.sh -no-window -data /tmp/brovik
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --page
# Configured as scripts/test.sh configures it (tests and benchmarks on; only
# the program is built here), so the two share one build folder and neither
# leaves the other a cache without its tests.
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBROVIK_TESTS=ON -DBROVIK_BENCH=ON >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target brovik
exec ./build/brovik "$@"
