#!/usr/bin/env bash
# Installs what is missing, builds, and starts the application.
#
#   scripts/run.sh           the application, with the machine's CD drives
#   scripts/run.sh --demo    the application with a simulated drive holding the demo disc, its own
#                            settings, data and cache folders and a fresh destination folder, all
#                            removed when it ends (scripts/demo/session.sh)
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
exec bash "$top/scripts/demo/session.sh" "$build/tavro-cd-ripper" "$@"
