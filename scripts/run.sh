#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application.
#
#   scripts/run.sh           the application, with the machine's CD drives
#   scripts/run.sh --demo    the application with a simulated drive holding the demo disc, its own
#                            settings, data and cache folders and a fresh destination folder
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build}
demo=
if [ "${1:-}" = --demo ]; then
  demo=1
  shift
fi
BUILD_DIR=$build bash "$top/scripts/build.sh" -DTAVRO_BUILD_TESTS=OFF
[ -n "$demo" ] || exec "$build/tavro-cd-ripper" "$@"

folder=$(mktemp -d "${TMPDIR:-/tmp}/Tavro-CD-Ripper-demo.XXXXXX")
bash "$top/scripts/demo/prepare.sh" "$folder"
export TAVRO_SIMULATED_DRIVES="$folder/drives.json"
export XDG_CONFIG_HOME="$folder/config" XDG_DATA_HOME="$folder/data" XDG_CACHE_HOME="$folder/cache"
echo "Demo: a simulated drive holds the demo disc; rips are saved in $folder/Rips"
# This demo's discs are mounted in a folder of their own: other demos keep theirs.
discs=$(bash "$top/scripts/demo/drives-folder.sh" "$TAVRO_SIMULATED_DRIVES")
status=0
"$build/tavro-cd-ripper" "$@" || status=$?
bash "$top/scripts/demo/unmount.sh" "$discs"
echo "The demo's rips are in $folder/Rips"
exit "$status"
