#!/usr/bin/env bash
# The sync server's cost: PUT (If-Match) and GET of a 1 MiB record document
# through the real brovik-server process, with 1 and 16 accounts at once,
# beside the bare write and read of the same bytes to the same engine measured
# in the same run: SQLite, then PostgreSQL (a throwaway server). Prints p50/p99
# and the ratios to that floor (target: PUT <= 2x).
# Usage: scripts/bench-server.sh [rounds] [sqlite|postgres]   (default 60, both)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j2 --target brovik-server brovik_server_bench >/dev/null
build/brovik_server_bench "${1:-60}" ${2:+"$2"}
