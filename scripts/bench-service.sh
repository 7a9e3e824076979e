#!/usr/bin/env bash
# The local service's benchmark: builds the program, a static floor program
# (binds, listens, answers) and the measuring client, then prints in one run
# GET /api/ping latency over one keep-alive connection (p50, p99) and the time
# from exec to the first answered request (empty data folder; 1 MiB
# data.json) and the page's write (PUT /api/data of ~0.9 MB over HTTP), each
# beside its floor measured on the same machine (the static program; for the
# write, a bare durable write of the same bytes), with ratios.
# Targets: ping p50 ≤ 50 µs, p99 ≤ 200 µs; start ≤ 3× the floor; PUT ≤ 1.8×.
# Usage: scripts/bench-service.sh [pings] [starts]     (Linux)
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc 2>/dev/null || echo 2)" --target brovik brovik_service_floor brovik_service_bench
exec ./build/brovik_service_bench ./build/brovik ./build/brovik_service_floor "$@"
