#!/usr/bin/env bash
# Benchmark: one track's encode step (encode, metadata rewrite, decode, compare, hash) against the
# reference tools' "flac -5" encode plus "flac -d" decode of the same generated audio.
#   bench/flac-track-step.sh [minutes=5] [runs=3] [folder]
# Builds into ${BUILD_DIR:-build} (optimised) and prints both times and their ratio.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
if [ ! -f "$build/build.ninja" ]; then
  BUILD_DIR=$build bash "$top/scripts/build.sh" >/dev/null
fi
cmake --build "$build" --target bench_FlacTrackStepBench >/dev/null
exec "$build/bench_FlacTrackStepBench" "${1:-5}" "${2:-3}" ${3:+"$3"}
