#!/usr/bin/env bash
# Sets up and builds everything, installs the VST3 bundle at ~/.vst3/Corvale.vst3 and renders
# a short generated demo through the INSTALLED bundle with the headless host (offline).
# Extra arguments go to the host, e.g. --set room.rt60=4 --set quality.mode=Ultra.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/setup.sh
bash scripts/configure.sh build
cmake --build build --parallel "$(nproc)"

bundle="$(find build/plugin/Corvale_artefacts -mindepth 3 -maxdepth 3 -type d -name Corvale.vst3 | head -n 1)"
if [ -z "$bundle" ]; then
    echo "run: the build produced no Corvale.vst3" >&2
    exit 1
fi
install_dir="$HOME/.vst3"
mkdir -p "$install_dir"
rm -rf "$install_dir/Corvale.vst3"
cp -R "$bundle" "$install_dir/"
echo "run: installed $install_dir/Corvale.vst3"

demo="$root/build/demo"
mkdir -p "$demo"
build/tools/corvale-demo-input "$demo/corvale-demo-dry.wav" --rate 48000 --tail 4
build/tools/corvale-host --bundle "$install_dir/Corvale.vst3" \
    --in "$demo/corvale-demo-dry.wav" --out "$demo/corvale-demo-wet.wav" \
    --mode offline --block 512 --layout stereo-stereo \
    --set mix.wetPct=35 --set room.rt60=2.5 --set room.size=70 "$@"
echo "run: dry input      $demo/corvale-demo-dry.wav"
echo "run: processed      $demo/corvale-demo-wet.wav"
