#!/usr/bin/env bash
# Engine tests under ASan+UBSan (all of them) and TSan (the threaded ones).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
jobs="$(nproc)"

bash scripts/configure.sh build-asan -DCVL_BUILD_PLUGIN=OFF -DCVL_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVL_SANITIZE=address,undefined
cmake --build build-asan --parallel "$jobs" --target cvl_dsp_tests
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure --parallel "$jobs"

# Threaded tests carry "Threaded" in their suite name.
bash scripts/configure.sh build-tsan -DCVL_BUILD_PLUGIN=OFF -DCVL_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVL_SANITIZE=thread
cmake --build build-tsan --parallel "$jobs" --target cvl_dsp_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan --output-on-failure -R 'Threaded' --no-tests=ignore
