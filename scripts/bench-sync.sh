#!/usr/bin/env bash
# One sync pass that uploads a 1 MiB document through the real brovik-server,
# against the bare GET + PUT of the same bytes in the same run (target <= 1.5x).
# Usage: scripts/bench-sync.sh [rounds]   (default 30)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target brovik_sync_bench >/dev/null
build/brovik_sync_bench "${1:-30}"
