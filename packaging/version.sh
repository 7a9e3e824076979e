#!/usr/bin/env bash
# Prints the version: project()'s in CMakeLists.txt, the one place it is written.
set -euo pipefail
v=$(sed -n 's/^project(brovik VERSION \([0-9][0-9.]*\).*/\1/p' "$(dirname "$0")/../CMakeLists.txt")
[ -n "$v" ] || { echo "no version in CMakeLists.txt's project()" >&2; exit 1; }
echo "$v"
