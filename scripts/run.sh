#!/usr/bin/env bash
# Sets up, builds everything and runs the main job: an offline render of the
# engine through the headless tool when it exists, otherwise the engine tests.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
bash scripts/configure.sh build
cmake --build build --parallel "$(nproc)"
if [ -x build/tools/corvale-render ]; then
    build/tools/corvale-render "$@"
else
    ctest --test-dir build --output-on-failure --parallel "$(nproc)"
fi
