#!/usr/bin/env bash
# configure.sh BUILD_DIR [extra cmake args...]
# Configures once; later calls reuse the cache (JUCE is found and set up only once).
set -euo pipefail
dir="$1"; shift
root="$(cd "$(dirname "$0")/.." && pwd)"
if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "$@"
fi
