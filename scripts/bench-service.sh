#!/usr/bin/env bash
# The local service's benchmark: builds the program, a static floor program
# (binds, listens, answers) and the measuring client, then prints in one run
# GET /api/ping latency over one keep-alive connection (p50, p99), the time
# from exec to the first answered request (empty data folder; 1 MiB
# data.json), the page's write (PUT /api/data of ~0.9 MB over HTTP, against
# a bare durable write of the same bytes), the resident memory after start and
# a ping, and the idle wake-ups over 10 s (voluntary context switches of all
# threads, read from /proc: no ptrace permission needed), each beside the
# floor measured on the same machine, with ratios.
# The ping's client and answerer are each held to a CPU of their own (and,
# for information, both to one); under Wine they are left to the scheduler.
# Targets: ping p50 ≤ 1.5× the floor, p99 ≤ 200 µs (or 1.2× the floor's,
# where the machine's own tail is longer); start ≤ 2× the floor;
# PUT ≤ 1.8×; resident ≤ 6 MB; ≤ 2 wake-ups in 10 s.
# Usage: scripts/bench-service.sh [--wine] [pings] [starts]     (Linux)
# --wine: the same for brovik.exe under Wine, against the floor built for
# Windows (a stripped Release build in build-win-release; its own Wine prefix
# there unless WINEPREFIX is set).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc 2>/dev/null || echo 2)"
if [[ "${1:-}" == --wine ]]; then
  shift
  root="$PWD"
  b=build-win-release
  cmake -S . -B "$b" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DBROVIK_BENCH=OFF -DBROVIK_TESTS=OFF >/dev/null
  cmake --build "$b" -j"$jobs" --target brovik brovik_service_floor
  x86_64-w64-mingw32-strip -o "$b/brovik-stripped.exe" "$b/brovik.exe"
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$jobs" --target brovik_service_bench
  # The tray's window needs a display, as on a desktop.
  source scripts/wine-session.sh
  wine_session "${WINEPREFIX:-$root/$b/wineprefix}"
  ./build/brovik_service_bench --wine "$b/brovik-stripped.exe" "$b/brovik_service_floor.exe" "$@"
  exit
fi
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs" --target brovik brovik_service_floor brovik_service_bench
exec ./build/brovik_service_bench ./build/brovik ./build/brovik_service_floor "$@"
