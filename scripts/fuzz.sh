#!/usr/bin/env bash
# Builds every tests/fuzz/*Fuzz.cpp with clang-14, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer (the project and JUCE instrumented too) in build-fuzz, then runs
# each target for FUZZ_SECONDS (default 30) from a scratch copy of its committed seeds
# (tests/fuzz/corpus/<Name>/ for <Name>Fuzz.cpp) with its token dictionary (tests/fuzz/<Name>Fuzz.dict)
# if it has one.
# Fails on any crash, sanitizer report, leak or input slower than 30 s (the largest legal response takes several seconds instrumented).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
seconds="${FUZZ_SECONDS:-30}"
jobs="${FUZZ_JOBS:-$(nproc)}"

CC=clang-14 CXX=clang++-14 bash scripts/configure.sh build-fuzz \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVL_BUILD_FUZZ=ON \
    -DCVL_BUILD_TESTS=OFF -DCVL_BUILD_BENCH=OFF \
    -DCVL_SANITIZE=fuzzer-no-link,address,undefined

targets=()
for source in tests/fuzz/*Fuzz.cpp; do
    [ -e "$source" ] || continue
    targets+=("$(basename "$source" .cpp)")
done
if [ ${#targets[@]} -eq 0 ]; then
    echo "fuzz: no targets"
    exit 0
fi
cmake --build build-fuzz --parallel "$jobs" --target "${targets[@]}"

artifacts="build-fuzz/artifacts"
mkdir -p "$artifacts"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
if symbolizer="$(command -v llvm-symbolizer-14)"; then
    export ASAN_SYMBOLIZER_PATH="$symbolizer"
fi

status=0
for name in "${targets[@]}"; do
    corpus="$(mktemp -d)"
    seeds="tests/fuzz/corpus/${name%Fuzz}" # StateReaderFuzz.cpp: corpus/StateReader/
    if [ -d "$seeds" ]; then
        cp -R "$seeds/." "$corpus/"
    fi
    options=(-max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 -print_final_stats=1
             -artifact_prefix="$artifacts/$name-")
    if [ -f "tests/fuzz/$name.dict" ]; then
        options+=(-dict="tests/fuzz/$name.dict")
    fi
    echo "fuzz: $name for ${seconds}s"
    if ! "build-fuzz/fuzz/$name" "${options[@]}" "$corpus"; then
        echo "fuzz: $name FAILED (reproducer in $artifacts)"
        status=1
    fi
    rm -rf "$corpus"
done
exit "$status"
