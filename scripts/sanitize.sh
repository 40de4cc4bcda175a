#!/usr/bin/env bash
# Engine tests under ASan+UBSan (all of them) and TSan (the threaded ones), then the plug-in
# core's tests the same way, and the editor's tests under ASan+UBSan. CVL_JOBS overrides the build and test parallelism.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
jobs="${CVL_JOBS:-$(nproc)}"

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

# The plug-in core in directories of its own, so the engine-only runs above stay JUCE-free;
# JUCE is compiled once per sanitizer and only the plug-in test binary is built.
bash scripts/configure.sh build-asan-plugin -DCVL_BUILD_PLUGIN=ON -DCVL_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVL_SANITIZE=address,undefined
cmake --build build-asan-plugin --parallel "$jobs" --target cvl_plugin_tests cvl_editor_tests
# The round trips of the largest session copies encode, write, read and decode tens of MiB
# through code the other state and copy tests cover; the sanitizers found nothing in them, so
# they run once, in the test command.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan-plugin --output-on-failure --parallel "$jobs" -L plugin \
    -E 'SessionCopyRoundTrip\.'
# The editor's tests (opening and closing windows while audio runs, every control, loads)
# under the same sanitizers and LeakSanitizer; they run under xvfb-run without a display. The
# tests that type and click in a window on the desktop check focus and gesture order, which the
# sanitizers add nothing to: they run once, in the test command. Closing that window under a
# drag destroys controls the mouse still holds, so that one runs here too.
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan-plugin --output-on-failure --parallel "$jobs" -L editor \
    -E 'EditorDesktopWindow(Seed)?\.'

bash scripts/configure.sh build-tsan-plugin -DCVL_BUILD_PLUGIN=ON -DCVL_BUILD_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCVL_SANITIZE=thread
cmake --build build-tsan-plugin --parallel "$jobs" --target cvl_plugin_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    ctest --test-dir build-tsan-plugin --output-on-failure -L plugin -R 'Threaded' --no-tests=ignore
