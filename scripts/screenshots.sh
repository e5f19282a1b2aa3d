#!/usr/bin/env bash
# Renders the window's main states to PNG files, using the demo disc on a virtual X server with a
# window manager, so that whoever changes the window can look at each state:
#
#   scripts/screenshots.sh [folder]        (default: <build>/screenshots)
#
# The states: no disc, Rip History empty, settings, About, disc shown, smallest window, edition
# search sheet, Tab focus on a track, on the sidebar and on the toolbar, ripping, the quit alert,
# tracks being written, saved, the alerts for a folder and a kept history file that cannot be shown,
# the application menu, Rip History full, failed.
#
# TAVRO_SCREENSHOT_SCREEN sets the virtual screen (default 1280x860x24); with QT_SCALE_FACTOR=1.5
# try 1920x1080x24, as a full-HD screen at 150 %. The application walks through them by itself when
# TAVRO_SCREENSHOTS names the folder (src/app/ScreenshotTour.h).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
BUILD_DIR=$build bash "$top/scripts/build.sh" -DTAVRO_BUILD_TESTS=OFF
out=${1:-$build/screenshots}
mkdir -p "$out"
out=$(cd "$out" && pwd)
rm -f "$out"/[0-9][0-9]-*.png

work=$(mktemp -d "${TMPDIR:-/tmp}/tavro-screenshots.XXXXXX")
pids=()
finish() {
  bash "$top/scripts/demo/unmount.sh" "$work/runtime"
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT

# A display of its own: Xvfb picks a free number and tells it.
Xvfb -displayfd 3 -screen 0 "${TAVRO_SCREENSHOT_SCREEN:-1280x860x24}" -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "screenshots: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")
openbox >"$work/openbox.log" 2>&1 &
pids+=($!)
sleep 1

bash "$top/scripts/demo/prepare.sh" "$work/demo"
mkdir -m 0700 "$work/runtime"
# The application lists every audio-CD folder of the user. Where a mount namespace of its own can be
# had, it runs in one without the others, so that the pictures show the demo disc alone.
isolate=()
if unshare -m --propagation private true 2>/dev/null; then
  isolate=(unshare -m --propagation private)
elif unshare -rm --propagation private true 2>/dev/null; then
  isolate=(unshare -rm --propagation private)
fi
status=0
env QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR="$work/runtime" \
  TAVRO_SIMULATED_DRIVES="$work/demo/drives.json" XDG_CONFIG_HOME="$work/demo/config" \
  XDG_DATA_HOME="$work/demo/data" XDG_CACHE_HOME="$work/demo/cache" TAVRO_SCREENSHOTS="$out" \
  "${isolate[@]}" bash -c '
    unmount=$1 program=$2 runtime=$3 isolated=$4
    [ -z "$isolated" ] || bash "$unmount" /
    status=0
    timeout 900 "$program" || status=$?
    bash "$unmount" "$runtime"
    exit "$status"' screenshots "$top/scripts/demo/unmount.sh" "$build/tavro-cd-ripper" "$work/runtime" "${isolate[*]}" \
  >"$work/pictures" || status=$?
cat "$work/pictures"
[ "$status" -eq 0 ] || echo "screenshots: the application ended with status $status" >&2
exit "$status"
