#!/usr/bin/env bash
# Fuzzes document decoding, writing and the three-way merge (fuzz/merge_fuzz.cpp)
# with libFuzzer, under AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   scripts/fuzz.sh --smoke      build into build-fuzz/ and fuzz for 25 s
#                                (part of the test run)
#   scripts/fuzz.sh [SECONDS]    build and fuzz for SECONDS (default 3600) on
#                                every core; the corpus grows in
#                                build-fuzz/corpus and is reused next time
#
# Needs Debian's clang and libclang-rt-14-dev (libFuzzer); scripts/deps.sh
# installs both. A finding stops the run with a non-zero status and leaves
# its input in build-fuzz/ as crash-*, leak-*, timeout-* or oom-*; replay it
# with: build-fuzz/merge_fuzz build-fuzz/crash-<hash>
set -euo pipefail
cd "$(dirname "$0")/.."

smoke=0
seconds=3600
case "${1:-}" in
  --smoke) smoke=1; seconds=25 ;;
  "") ;;
  *[!0-9]*) echo "usage: scripts/fuzz.sh [--smoke | SECONDS]" >&2; exit 2 ;;
  *) seconds=$1 ;;
esac

cxx=$(command -v clang++ || command -v clang++-14 || true)
if [ -z "$cxx" ]; then
  echo "fuzz: clang++ not found (Debian packages clang and libclang-rt-14-dev)" >&2
  exit 1
fi

out=build-fuzz
mkdir -p "$out/corpus"
bin=$out/merge_fuzz
# The target and its sources are CMake's (option BROVIK_FUZZ); make rebuilds
# what changed.
cmake -S . -B "$out" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBROVIK_FUZZ=ON -DBROVIK_TESTS=OFF -DBROVIK_BENCH=OFF >/dev/null
cmake --build "$out" --target merge_fuzz -j"$(nproc)"

# Seeds: small record documents as base, ours and theirs.
if [ -z "$(ls -A "$out/corpus")" ]; then
  base='{"version":3,"days":{"2025-01-01":[{"id":"a1","t":1735700000000,"mg":150,"name":"아메리카노"}]},"sleeps":{"2025-01-01":{"bed":1,"wake":2,"rating":3}},"naps":{},"sessions":{"2025-01-01":[{"id":"s1","start":5,"end":9,"min":25,"label":""}]},"timer":{"mode":"focus","left":1500000,"endAt":null,"startedAt":null,"label":""},"pendingSleep":null,"pendingNap":null,"settings":{"limit":400,"theme":"system"}}'
  ours='{"version":3,"days":{"2025-01-02":[{"id":"a1","t":1735700000000,"mg":75,"name":"<&>"},{"t":3,"mg":1}]},"settings":{"limit":300,"theme":"system"},"timer":null}'
  theirs='{"days":{"2025-01-01":[{"id":"a1","t":1735700000000,"mg":150,"name":"\u00e9\ud800"}],"2025-01-03":[{"id":"b2","t":2,"mg":30}]},"settings":{"limit":400,"theme":"dark"},"x":[1e21,-0,5e-324]}'
  printf '%s\0%s\0%s' "$base" "$ours" "$theirs" > "$out/corpus/seed-record"
  printf '%s\0%s\0%s' "" "$base" "$ours" > "$out/corpus/seed-empty-base"
  printf '%s' "$base" > "$out/corpus/seed-one"
fi

flags=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -dict=fuzz/merge_fuzz.dict
       -artifact_prefix="$out/" -print_final_stats=1)
if [ $smoke = 1 ]; then
  # The smoke run leaves the kept corpus alone: it fuzzes a scratch copy.
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cp "$out"/corpus/* "$work"/
  echo "fuzz: smoke run of ${seconds}s"
  "$bin" "${flags[@]}" "$work" 2>&1 | tail -n 25
  exit "${PIPESTATUS[0]}"
fi
jobs=$(nproc)
echo "fuzz: ${seconds}s on $jobs cores, corpus $out/corpus"
"$bin" "${flags[@]}" -fork="$jobs" -ignore_crashes=0 "$out/corpus"
