#!/usr/bin/env bash
# editor-screenshots.sh [BUILD_DIR]
# Opens the built VST3 bundle's editor in a real window of the headless host on a virtual X
# server while audio runs, clicks through its views with xdotool and captures each with
# ImageMagick's import: BUILD_DIR/screenshots/window-*.png. The drop highlight needs a real
# drag, which cannot be scripted here; the editor tests render it in process instead
# (BUILD_DIR/screenshots/drop-highlight*.png).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
bundle="$(find "$build" -type d -name Corvale.vst3 | head -1)"
host="$build/tools/corvale-host"
out="$build/screenshots"
mkdir -p "$out"
[ -n "$bundle" ] && [ -x "$host" ] || { echo "editor-screenshots: build the bundle and corvale-host first" >&2; exit 1; }

# A two-second decaying stereo noise to load.
ir="$out/Cathedral.wav"
sox -q -n -r 48000 -b 24 -c 2 "$ir" synth 2 pinknoise fade l 0 2 2 vol 0.5

export CVL_BUNDLE="$bundle" CVL_HOST="$host" CVL_OUT="$out" CVL_IR="$ir"
xvfb-run -a -s "-screen 0 960x928x24" bash -c '
    set -euo pipefail
    log="$CVL_OUT/host.log"
    "$CVL_HOST" --bundle "$CVL_BUNDLE" --editor 25 > "$log" 2>&1 &
    pid=$!
    for _ in $(seq 100); do grep -q "editor open" "$log" && break; sleep 0.1; done
    grep -q "editor open" "$log" || { cat "$log"; exit 1; }
    shot() { sleep 0.6; import -window root -crop "$2+0+0" +repage "$CVL_OUT/window-$1.png"; }
    click() { xdotool mousemove "$1" "$2" click 1; }

    shot algorithm 960x698
    click 764 29                    # IMPULSE
    shot impulse-empty 960x698
    click 787 486                   # LOAD IR: the file dialog
    sleep 1.0
    shot file-dialog 960x928
    click 490 651                   # the file name box
    xdotool key ctrl+a
    xdotool type --delay 5 "$CVL_IR"
    xdotool key Return              # a path: the browser selects that file
    sleep 0.5
    click 723 690                   # Open
    sleep 1.0
    shot impulse-loaded 960x698
    click 334 444                   # REFLECTION & BLOOM ENVELOPE
    shot envelope 960x698
    click 122 444                   # back to the primary tab
    click 143 676                   # the drawer
    shot drawer 960x928
    click 143 676
    click 662 29                    # ALGORITHM
    shot algorithm-again 960x698
    wait $pid
    cat "$log"
'
ls -1 "$out"/window-*.png
